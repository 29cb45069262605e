#!/usr/bin/env bash
# The server's folders include one another one way only: each may include the
# folders listed after it, and none other of the server's. The transport
# knows nothing of what it serves, and nothing but the start includes the
# start. Prints every include that breaks this, and fails if there is one.
#
#   halvora-server/layers_check.sh [halvora-server directory]
set -euo pipefail
dir=${1:-$(dirname "$0")}

declare -A may=(
  [http]=""
  [credentials]=""
  [pictures]="http"
  [loops]="http credentials"
  [api]="http credentials pictures loops"
  [page]="http"
  [start]="http credentials pictures loops api page"
)

status=0
for folder in "${!may[@]}"; do
  [ -d "$dir/$folder" ] || { echo "layers_check: no folder $folder under $dir" >&2; status=1; continue; }
  while IFS=: read -r file line include; do
    target=$(sed -E 's|.*"halvora-server/([^/"]+)/.*|\1|' <<<"$include")
    [ "$target" = "$folder" ] && continue
    case " ${may[$folder]} " in
      *" $target "*) ;;
      *) echo "$file:$line: $folder/ includes $target/: $include"; status=1 ;;
    esac
  done < <(grep -rn --include='*.h' --include='*.cc' '#include "halvora-server/' "$dir/$folder" || true)
done
# Every source sits in one of the folders.
for file in "$dir"/*.cc "$dir"/*.h; do
  [ -e "$file" ] && { echo "$file: a source outside the server's folders"; status=1; }
done
exit "$status"
