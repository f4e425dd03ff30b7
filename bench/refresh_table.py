#!/usr/bin/python3
"""Runs the benchmark commands listed in bench/table_benches.txt and rewrites the table of
bench/README.md from the rows they print.

A command contributes rows by printing lines of the form

    TABLE<TAB>work<TAB>ours<TAB>peer<TAB>ratio<TAB>how

among its normal output. Each line of table_benches.txt is one shell command (bash, run from the
repository root; blank lines and lines starting with # are skipped). A command that fails, times
out or prints no row still gets a row saying so, so one broken bench never costs the others.

    taskset -c 2-7 /usr/bin/python3 bench/refresh_table.py [--only TEXT]... [--timeout S] [--logs DIR]

--only runs just the commands containing TEXT (repeatable) and keeps the rows of the others from
the README as they were; --logs keeps each command's full output in DIR."""
import argparse
import datetime
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(ROOT, "bench", "table_benches.txt")
README = os.path.join(ROOT, "bench", "README.md")
BEGIN = "<!-- table: begin (bench/refresh_table.py writes what follows) -->"
END = "<!-- table: end -->"
COLUMNS = ["work", "ours", "peer", "ratio", "how measured"]


def commands(path=LIST):
    with open(path) as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def cell(text):
    """A table cell: no pipe, no line break."""
    return " ".join(str(text).replace("|", "\\|").split())


def parse_rows(output):
    """The TABLE rows in a command's output: lists of five cells (missing ones empty, extra ones
    joined into the last)."""
    rows = []
    # Google Benchmark colours its console lines even into a pipe; a colour code may lead a row.
    for line in re.sub(r"\x1b\[[0-9;]*m", "", output).splitlines():
        if not line.startswith("TABLE\t"):
            continue
        fields = line.rstrip("\r\n").split("\t")[1:]
        if len(fields) > 5:
            fields = fields[:4] + [" ".join(fields[4:])]
        rows.append([cell(f) for f in fields + [""] * (5 - len(fields))])
    return rows


def short(command, width=60):
    return command if len(command) <= width else command[:width - 3] + "..."


def run(command, timeout, logs, index):
    """Runs one command; returns its rows and a line describing the run."""
    start, load_before = time.monotonic(), load()
    status, output = None, ""
    try:
        p = subprocess.run(["bash", "-c", command], cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        output = p.stdout.decode("utf-8", "replace")
        status = p.returncode
    except subprocess.TimeoutExpired as e:
        output = (e.stdout or b"").decode("utf-8", "replace")
        status = "timed out after %d s" % timeout
    except OSError as e:
        status = "could not start: %s" % e
    elapsed = time.monotonic() - start
    sys.stdout.write(output)
    sys.stdout.flush()
    if logs:
        os.makedirs(logs, exist_ok=True)
        with open(os.path.join(logs, "%02d.log" % index), "w") as f:
            f.write("$ %s\n%s" % (command, output))
    rows = parse_rows(output)
    if status != 0:
        last = [line for line in output.splitlines() if line.strip() and not line.startswith("TABLE\t")]
        why = status if isinstance(status, str) else "exit status %d" % status
        rows.append([cell(short(command)), "-", "-", "-",
                     cell("FAILED (%s): %s" % (why, last[-1][-200:] if last else "no output"))])
    elif not rows:
        rows.append([cell(short(command)), "-", "-", "-", "printed no TABLE row"])
    note = "%s; %.0f s; load %s before, %s after; %s" % (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), elapsed, load_before, load(),
        "ok" if status == 0 else "FAILED")
    return rows, note


def old_sections(text):
    """The rows and run notes of each command in the README's current table, by command."""
    out = {}
    if BEGIN not in text or END not in text:
        return out
    body = text.split(BEGIN, 1)[1].split(END, 1)[0]
    notes, rows = {}, []
    for line in body.splitlines():
        m = re.match(r"^(\d+)\. `(.*)` \((.*)\)$", line)
        if m:
            notes[m.group(1)] = (m.group(2).replace("\\`", "`"), m.group(3))
        elif line.startswith("| ") and not line.startswith("| work ") and not line.startswith("|---"):
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            m = re.search(r"\s*\[(\d+)\]$", cells[-1]) if len(cells) == 5 else None
            if m:
                cells[-1] = cells[-1][:m.start()]
                rows.append((m.group(1), cells))
    for number, (command, note) in notes.items():
        out[command] = ([cells for n, cells in rows if n == number], note)
    return out


def render(sections, started, only):
    """The table, then the numbered list of the commands its rows came from."""
    lines = [BEGIN, "",
             "Last refreshed %s (%s); `nproc` %s (of %d on the machine); load average %s at the start, %s at the "
             "end. Each command's own time and load are listed under the table." % (
                 started, "commands containing %s re-run, the other rows kept" % " or ".join(
                     "`%s`" % o for o in only) if only else "every command run",
                 subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip() or "?",
                 os.cpu_count() or 0, sections[0][3] if sections else "?", load()),
             "",
             "| " + " | ".join(COLUMNS) + " |",
             "|" + "|".join("---" for _ in COLUMNS) + "|"]
    for n, (command, rows, note, _) in enumerate(sections, 1):
        for r in rows:
            lines.append("| %s | %s | %s | %s | %s [%d] |" % (*r[:4], r[4], n))
    lines += ["", "Rows by command (the number after each row; run from the repository root):", ""]
    for n, (command, rows, note, _) in enumerate(sections, 1):
        lines.append("%d. `%s` (%s)" % (n, command.replace("`", "\\`"), note))
    lines += ["", END]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", action="append", default=[], help="run just the commands containing this text")
    ap.add_argument("--timeout", type=float, default=3600, help="seconds a command may take")
    ap.add_argument("--logs", help="folder for each command's full output")
    ap.add_argument("--list", default=LIST, help="the command list")
    ap.add_argument("--readme", default=README, help="the README to rewrite")
    args = ap.parse_args()

    text = open(args.readme).read() if os.path.exists(args.readme) else "# Benchmarks\n\n"
    previous = old_sections(text)
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    start_load = load()
    sections = []
    for index, command in enumerate(commands(args.list), 1):
        if args.only and not any(o in command for o in args.only):
            rows, note = previous.get(command, ([], "not run yet"))
            if not rows:
                rows = [[cell(short(command)), "-", "-", "-", "not run yet"]]
        else:
            print("==== %s" % command, flush=True)
            rows, note = run(command, args.timeout, args.logs, index)
        sections.append((command, rows, note, start_load))
    table = render(sections, started, args.only)
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + table + rest.split(END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + table + "\n"
    with open(args.readme, "w") as f:
        f.write(text)
    print("wrote %s (%d rows)" % (os.path.relpath(args.readme), sum(len(s[1]) for s in sections)))


if __name__ == "__main__":
    main()
