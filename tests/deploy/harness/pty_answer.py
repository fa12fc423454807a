#!/usr/bin/env python3
# Runs a command on a terminal of its own (a pseudo-terminal) and types ANSWER followed by Enter
# each time the output ends with PROMPT (at most three times). Prints everything the command
# wrote to the terminal and exits with its status.
#   pty_answer.py PROMPT ANSWER COMMAND [ARGS...]
import os, pty, select, sys, time

prompt, answer, argv = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
out, answered, deadline = b"", 0, time.time() + 120
while time.time() < deadline:
    r, _, _ = select.select([fd], [], [], 0.2)
    if r:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if out.rstrip().endswith(prompt) and answered < 3:
            os.write(fd, answer + b"\n")
            answered += 1
            out += b"<answered>"
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode("utf-8", "replace"))
sys.exit(os.waitstatus_to_exitcode(status))
