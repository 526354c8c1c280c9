#!/usr/bin/env bash
# The web page: builds it into build/web/site (the library's WebAssembly build, the page,
# the package's modules and fflate, copied as static files) and serves it on this machine.
#
#   scripts/web.sh [--port N]            build, then serve on 127.0.0.1 (default port 8080)
#   scripts/web.sh --build               build only
#   scripts/web.sh --screenshot [FILE]   build, then take the README's picture of the page
#                                        (default docs/web-page.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=serve
port=8080
shot=docs/web-page.png
while [ $# -gt 0 ]; do
    case $1 in
        --port) port=${2:?--port needs a number}; shift 2 ;;
        --build) mode=build; shift ;;
        --screenshot)
            mode=screenshot
            shift
            if [ $# -gt 0 ] && [[ $1 != --* ]]; then shot=$1; shift; fi ;;
        *) echo "usage: scripts/web.sh [--port N | --build | --screenshot [FILE]]" >&2; exit 2 ;;
    esac
done

command -v npm >/dev/null || scripts/setup.sh --wasm

# The WebAssembly build, when it is missing or older than the sources it is made from.
dist=js/dist/halofix_wasm.mjs
if [ ! -f "$dist" ] || [ -n "$(find wasm src/lib include -type f -newer "$dist" -print -quit)" ]; then
    scripts/build_wasm.sh
fi

# fflate (the zip) and playwright-core (the tests and the screenshot), at the lockfile's versions.
if [ ! -f web/node_modules/.package-lock.json ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund)
fi

site=build/web/site
rm -rf "$site"
mkdir -p "$site/lib/dist" "$site/vendor"
cp web/page/* "$site/"
cp -r js/src "$site/lib/src"
cp "$dist" "$site/lib/dist/"
cp web/node_modules/fflate/esm/browser.js "$site/vendor/fflate.js"
cp web/node_modules/fflate/LICENSE "$site/vendor/fflate-LICENSE.txt"
cp LICENSE "$site/LICENSE.txt"
echo "web: page built in $site"

case $mode in
    build) ;;
    screenshot) node web/tools/screenshot.js "$site" "$shot" ;;
    serve) exec node web/tools/serve.js "$site" --port "$port" ;;
esac
