"""A real Modbus TCP server (pymodbus) that the camera polls as a client: it runs on its own event
loop in a thread, records when each register block was read or written, and can be stopped and
started again on the same port."""
import asyncio
import threading
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer


class RecordingBlock(ModbusSequentialDataBlock):
    """A data block that notes the time of every read and write."""

    def __init__(self, size):
        super().__init__(0, [0] * size)
        self.lock = threading.Lock()
        self.reads = []
        self.writes = []

    def getValues(self, address, count=1):
        with self.lock:
            self.reads.append((time.monotonic(), address, count))
        return super().getValues(address, count)

    def setValues(self, address, values):
        with self.lock:
            self.writes.append((time.monotonic(), address, list(values)))
        super().setValues(address, values)

    def read_times(self, address=None):
        with self.lock:
            return [t for t, a, _ in self.reads if address is None or a == address]


class ModbusPeer:
    """A pymodbus TCP server on host:port whose blocks outlive stop() and start()."""

    def __init__(self, host="127.0.0.1", port=502, size=10000):
        self.address = (host, port)
        self.hr = RecordingBlock(size)
        self.ir = RecordingBlock(size)
        self.co = RecordingBlock(size)
        self.di = RecordingBlock(size)
        slave = ModbusSlaveContext(di=self.di, co=self.co, hr=self.hr, ir=self.ir, zero_mode=True)
        self.context = ModbusServerContext(slaves=slave, single=True)
        self.loop = None
        self.thread = None
        self.server = None

    def start(self, timeout=20.0):
        """Serves until stop(); retries the bind while the port is still taken."""
        deadline = time.monotonic() + timeout
        while True:
            started = threading.Event()
            failure = []

            def run():
                loop = asyncio.new_event_loop()
                asyncio.set_event_loop(loop)
                self.loop = loop
                server = ModbusTcpServer(self.context, address=self.address, allow_reuse_address=True,
                                         loop=loop)
                self.server = server
                task = loop.create_task(server.serve_forever())

                async def wait_serving():
                    try:
                        await asyncio.wait_for(asyncio.shield(server.serving), 5)
                    except Exception as exc:  # the bind failed
                        failure.append(exc)
                    started.set()

                loop.create_task(wait_serving())
                try:
                    loop.run_until_complete(task)
                except BaseException as exc:
                    failure.append(exc)
                    started.set()
                finally:
                    loop.close()

            self.thread = threading.Thread(target=run, daemon=True)
            self.thread.start()
            started.wait(10)
            if not failure:
                return
            self.thread.join(5)
            if time.monotonic() > deadline:
                raise AssertionError("Modbus peer could not bind %s: %s" % (self.address, failure))
            time.sleep(0.2)

    def stop(self):
        if not self.loop:
            return
        future = asyncio.run_coroutine_threadsafe(self._shutdown(), self.loop)
        try:
            future.result(10)
        except Exception:
            pass
        self.thread.join(10)
        self.loop = None

    async def _shutdown(self):
        await self.server.shutdown()
        for task in asyncio.all_tasks():
            if task is not asyncio.current_task():
                task.cancel()
