#!/bin/sh
# Fails unless the ELF file $1 needs libc.so.6 and no other shared library:
# the board's image has no C++ runtime to offer.
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $needed"
[ "$needed" = "libc.so.6" ]
