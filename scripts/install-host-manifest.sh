#!/usr/bin/env bash
# Registers VarnellHost with Chromium or Firefox for the current user, so that one extension may
# start it. The form of the ID says which browser's manifest is written.
#   install-host-manifest.sh EXTENSION_ID [HOST_PATH] [MANIFEST_DIR]
# EXTENSION_ID  the extension allowed to talk to the host: for Chromium its 32 letters a-p, for
#               Firefox its Gecko ID (name@domain, or {GUID})
# HOST_PATH     the host program (default: build/release/VarnellHost.app/bin/VarnellHost; after
#               the demo, build/demo/VarnellHost.app/bin/VarnellHost)
# MANIFEST_DIR  where the browser looks for host manifests (default for Chromium: the user's
#               ~/.config/chromium/NativeMessagingHosts, Google Chrome uses
#               ~/.config/google-chrome/NativeMessagingHosts; for Firefox:
#               ~/.mozilla/native-messaging-hosts, the only per-user folder it reads)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

ID=${1:?usage: install-host-manifest.sh EXTENSION_ID [HOST_PATH] [MANIFEST_DIR]}
HOST=${2:-$ROOT/build/release/VarnellHost.app/bin/VarnellHost}

# Firefox's own rule for add-on IDs; none of their characters needs escaping in JSON or sed.
GUID='[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}'
if [[ $ID =~ ^[a-p]{32}$ ]]; then
    TEMPLATE="$ROOT/src/Host/com.varnell.host.json.in"
    DIR=${3:-${XDG_CONFIG_HOME:-$HOME/.config}/chromium/NativeMessagingHosts}
elif [[ $ID =~ ^[a-zA-Z0-9._-]*@[a-zA-Z0-9._-]+$ || $ID =~ ^\{$GUID\}$ ]]; then
    TEMPLATE="$ROOT/src/Host/com.varnell.host.firefox.json.in"
    DIR=${3:-$HOME/.mozilla/native-messaging-hosts}
else
    echo "not an extension ID: $ID" >&2
    echo "Chromium's is 32 letters a-p; Firefox's (Gecko ID) is name@domain (letters, digits, . - _) or {GUID}" >&2
    exit 2
fi
if ! [ -e "$HOST" ]; then
    echo "no host program at $HOST" >&2
    echo "build it first, or pass the one to install; after the demo:" >&2
    echo "  bash scripts/install-host-manifest.sh $ID $ROOT/build/demo/VarnellHost.app/bin/VarnellHost" >&2
    exit 2
fi
HOST=$(realpath -e "$HOST")
if ! [ -x "$HOST" ]; then
    echo "not an executable program: $HOST" >&2
    exit 2
fi
# The path goes into JSON text and a sed replacement unescaped: refuse what would need escaping.
if [[ $HOST == *[\"\\\|\&]* ]]; then
    echo "the host path must not contain \" \\ | or &: $HOST" >&2
    exit 2
fi

mkdir -p "$DIR"
sed -e "s|@HOST_PATH@|$HOST|" -e "s|@EXTENSION_ID@|$ID|" "$TEMPLATE" > "$DIR/com.varnell.host.json.new"
mv "$DIR/com.varnell.host.json.new" "$DIR/com.varnell.host.json"
echo "$DIR/com.varnell.host.json"
