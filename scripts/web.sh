#!/usr/bin/env bash
# The web page: builds it into build/web/site (the library's WebAssembly build, the page
# and the package's modules it uses, copied as static files, with the service worker's
# list of them) and serves it on this machine.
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
dist=js/dist/halofix_wasm.wasm
if [ ! -f "$dist" ] || [ -n "$(find wasm src/lib include -type f -newer "$dist" -print -quit)" ]; then
    scripts/build_wasm.sh
fi

# playwright-core (the tests, the benchmarks and the screenshot), at the lockfile's version.
if [ ! -f web/node_modules/.package-lock.json ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund)
fi

site=build/web/site
rm -rf "$site"
mkdir -p "$site/lib/src" "$site/lib/dist"
cp web/page/* "$site/"
for module in arguments platform library_file wasm; do
    cp "js/src/$module.js" "$site/lib/src/"
done
cp js/dist/halofix_wasm.mjs js/dist/halofix_wasm.wasm "$site/lib/dist/"
cp LICENSE "$site/LICENSE.txt"
# The service worker keeps every file of the page, under a version made of their bytes.
files=$(cd "$site" && find . -type f ! -name sw.js | LC_ALL=C sort | sed 's|^\./||; s|^index\.html$|./|' |
    awk 'BEGIN { printf "[" } { printf "%s\"%s\"", (NR > 1 ? ", " : ""), $0 } END { printf "]" }')
version=$(cd "$site" && find . -type f ! -name sw.js | LC_ALL=C sort | xargs cat | sha256sum | cut -c1-16)
sed -e "s|__FILES__|$files|" -e "s|__VERSION__|$version|" web/page/sw.js > "$site/sw.js"
echo "web: page built in $site"

case $mode in
    build) ;;
    screenshot) node web/tools/screenshot.js "$site" "$shot" ;;
    serve) exec node web/tools/serve.js "$site" --port "$port" ;;
esac
