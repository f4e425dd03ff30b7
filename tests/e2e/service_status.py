"""The service-status records of the background terminal (record 13): each network service's status
form, as a monitoring client subscribed to them reads it."""
import struct

import test_background


def service_status(test, service, wanted=None, records=200, connect=None):
    """The status form (after its service code) of the service, waiting while wanted says no; connect
    opens the terminal connection when the camera is not at 127.0.0.1."""
    if connect:
        usual, test_background.connect = test_background.connect, connect
    try:
        m = test_background.Monitor(test)
    finally:
        if connect:
            test_background.connect = usual
    test.assertEqual(m.call(b"BAH" + struct.pack(">hhb", -1, -1, 13))[0], 0)
    test.assertEqual(m.call(b"B+")[0], 0)
    for _ in range(records):
        r = m.next_record()
        # 48, the record code 13, the service code, its form.
        if len(r) >= 3 and r[0] == 48 and r[1] == 13 and r[2] == service and (wanted is None or wanted(r[3:])):
            return r[3:]
    raise AssertionError("no status record of service %d as wanted" % service)
