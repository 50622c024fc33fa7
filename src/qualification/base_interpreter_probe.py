# Describes the interpreter it runs under: its own path, then the prefix of the installation
# it was made from (the same as its own prefix outside a virtual environment).
import sys

print(sys.executable)
print(sys.base_prefix)
