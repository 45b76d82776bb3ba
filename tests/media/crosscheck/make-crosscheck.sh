#!/usr/bin/env bash
# Remakes crosscheck.zip with Info-ZIP from the two files beside it. The
# archive streams to a pipe, so both entries are deflated with data
# descriptors. Checked in with its inputs; the reader test expects Gift.PAG.
set -euo pipefail
cd "$(dirname "$0")"
zip -q -X -9 - readme.txt Gift.PAG | cat > crosscheck.zip
