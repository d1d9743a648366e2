#!/bin/sh
# Converts every JBIG file under FOLDER into the folder OUT with one
# unjbig batch on each machine of MACHINES (GNU parallel's --sshlogin
# list: "host1,host2", or ":" for this machine), the list of names split
# between them in blocks as find gives it. Each batch uses all of its
# machine's cores. FOLDER and OUT must be reached by the same path on
# every machine (a shared file system), with unjbig on each PATH. Every
# batch prints its own failures and summary; the exit status is the
# number of batches in which any image failed.
#   convert_on_machines.sh MACHINES FOLDER OUT
set -eu
find "$2" -type f \( -iname '*.jbg' -o -iname '*.jbig' -o -iname '*.bie' \) -print0 |
  parallel --pipe --recend '\0' --roundrobin --block 64k -j1 -S "$1" --workdir . \
    unjbig --null --files-from=- --output-dir="$3"
