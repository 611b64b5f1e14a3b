"""Shows the module at work: its version and the BLAKE3 hash of a file."""
import sys
from pathlib import Path

import qorra_native

target = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve())
print(f"qorra_native {qorra_native.version()}")
print(f"blake3({target}) = {qorra_native.compute_file_hash(target)}")
