#!/usr/bin/env bash
# Fetches Debian's cjson source package, the same version as the installed
# Linux libcjson-dev, and unpacks it with dpkg-source -x (Debian's patches
# applied). apt works in a private folder under the build folder with a
# source list derived from this machine's own deb entries; the machine's apt
# configuration is never changed. Prints the unpacked source folder.
# Usage: scripts/cjson_source.sh BUILD_DIR
set -euo pipefail
build="$(mkdir -p "$1" && cd "$1" && pwd)"
version="$(dpkg-query -W -f='${source:Version}' libcjson-dev)"
root="$build/cjson-src"
tree="$root/cjson-$version"
if [ -f "$tree/cJSON.c" ]; then
  echo "$tree"
  exit 0
fi
apt_dir="$root/apt"
rm -rf "$root"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/preferences.d"

# deb-src twins of the machine's deb entries, one-line and deb822 forms.
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
else
  : >"$apt_dir/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::Etc::Preferences=$apt_dir/preferences"
  -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" -qq update >"$root/apt-update.log" 2>&1 \
  || { cat "$root/apt-update.log" >&2; exit 1; }
(cd "$root" && apt-get "${apt_opts[@]}" -qq source --download-only "cjson=$version") >"$root/apt-source.log" 2>&1 \
  || { cat "$root/apt-source.log" >&2; exit 1; }
dsc="$(ls "$root"/cjson_*.dsc | head -n 1)"
dpkg-source -x "$dsc" "$tree" >"$root/dpkg-source.log" 2>&1 || { cat "$root/dpkg-source.log" >&2; exit 1; }
echo "$tree"
