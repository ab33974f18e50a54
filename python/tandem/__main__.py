"""python -m tandem import|export ARGS: the commands tandem-import and tandem-export."""
import sys

from .cli import export_main, import_main

commands = {"import": import_main, "export": export_main}
if len(sys.argv) < 2 or sys.argv[1] not in commands:
    print("Error in tandem - give a command: python -m tandem import|export ARGS", file=sys.stderr)
    sys.exit(2)
sys.exit(commands[sys.argv[1]](sys.argv[2:]))
