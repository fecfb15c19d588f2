#!/usr/bin/env bash
# Fails when a source file includes a module of a higher layer or of a sideways folder.
# The layers, lowest first; a folder may include its own modules and those of any earlier
# folder. ARCHITECTURE.md explains the order.
set -euo pipefail
cd "$(dirname "$0")/../src/tavrin"

LAYERS=(utils model settings tools display protocol bootstrap core config guidance agents hooks services
        commands host)

declare -A rank
for i in "${!LAYERS[@]}"; do rank[${LAYERS[$i]}]=$i; done

status=0
while IFS= read -r -d '' file; do
    folder=${file%%/*}
    if [[ -z ${rank[$folder]+x} ]]; then
        echo "src/tavrin/$file: folder '$folder' is not in the layer list" >&2
        status=1
    fi
done < <(find . -name '*.[ch]pp' -printf '%P\0')

# One pass over every file's includes: "file:line:#include "tavrin/target"".
while IFS=: read -r file line include; do
    file=${file#./}
    folder=${file%%/*}
    [[ -n ${rank[$folder]+x} ]] || continue
    target=${include#\#include \"tavrin/}
    target=${target%\"}
    used=${target%%/*}
    if [[ -z ${rank[$used]+x} || ${rank[$used]} -gt ${rank[$folder]} ]]; then
        echo "src/tavrin/$file:$line: $folder/ may not include tavrin/$target" >&2
        status=1
    fi
done < <(grep -rno --include='*.[ch]pp' '^#include "tavrin/[^"]*"' .)

exit $status
