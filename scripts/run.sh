#!/usr/bin/env bash
# Installs what the build needs, builds the program tree, stages it below a local data
# root (default ./.local-root, or $KITBASE_ROOT) and runs the service in the foreground
# (console mode) on the bundled stand-in engine. On-access protection covers only the
# demonstration folder <root>/demo. Arguments go to the program (e.g. -loglevel 5).
# Stop with Enter or Ctrl-C.
#
# Ports: $SCANWARDEN_PORT (plain, default 2004) and $SCANWARDEN_ENCPORT (scrambled,
# default 2020), written into the configuration file when it is first created.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target scanwarden_program

root="${KITBASE_ROOT:-$PWD/.local-root}"
mkdir -p "$root"
root="$(cd "$root" && pwd)"
export KITBASE_ROOT="$root"
stage=build/stage
program="$root/program"
demo="$root/demo"

# The program tree: binaries fresh from the build, engine files only the first time
# (the engine update changes them later).
mkdir -p "$program/Scanner" "$demo"
for file in scanwarden.exe libkitbase.so brandpack.dll lumenpost.exe statusmith.exe shieldclerk.exe \
            enumwick64.exe servicehost; do
  cp -f "$stage/$file" "$program/"
done
cp -rf "$stage/trust" "$program/"
[ -d "$stage/system32" ] && cp -rf "$stage/system32" "$program/"
cp -f "$stage/Scanner/qvapi.dll" "$stage/Scanner/qvupdate.exe" "$stage/Scanner/vrnwsccomm.dll" "$program/Scanner/"
[ -d "$program/Scanner/engine" ] || cp -r "$stage/Scanner/engine" "$program/Scanner/"
# On-access scope: the demonstration folder only.
echo "watch $demo" > "$program/Scanner/engine/qvoa.conf"

# The configuration: local ports, nothing sent to outside servers.
config="$program/Scanwarden.conf"
if [ ! -f "$config" ]; then
  cat > "$config" <<CONF
listen_addr=127.0.0.1
port=${SCANWARDEN_PORT:-2004}
encport=${SCANWARDEN_ENCPORT:-2020}
telemetry=0
heartbeat=0
onaccess=1
actionoa=1
actionod=1
CONF
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Not running as root: files opened in $demo are not watched (no fanotify);" \
       "on-demand scans over the channel work." >&2
fi
echo "Data root: $root   program: $program   watched on access: $demo" >&2
echo "Channel: $(grep -E '^(port|encport)=' "$config" | tr '\n' ' ')" >&2
exec "$program/scanwarden.exe" -console "$@"
