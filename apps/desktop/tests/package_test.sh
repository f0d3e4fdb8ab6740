#!/usr/bin/env bash
# package_test.sh BUILD_DIR: the Debian package of a built tree. What it holds and depends on,
# that its desktop entry is valid and its program runs, and that a desktop which knows only the
# package's data files (a private XDG data folder) tells a sealed file by its name and by its
# first bytes and offers the program for it. Packs into a folder of its own; compiles nothing.
set -euo pipefail
build="$1"

for tool in cpack dpkg-deb dpkg-shlibdeps file strings desktop-file-validate update-mime-database \
            update-desktop-database xdg-mime gio; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
expect_eq() {  # name want got
  if [ "$2" == "$3" ]; then ok; else fail "$1"$'\n'"  want: $2"$'\n'"  got:  $3"; fi
}

# The package, as a user's `cpack -G DEB` in the build folder makes it.
if ! (cd "$build" && cpack --config CPackConfig.cmake -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  fail "cpack -G DEB"
  echo "$passed passed, $failed failed"
  exit 1
fi
debs=("$tmp"/out/velmora_*.deb)
expect_eq "one package named after the product" 1 "${#debs[@]}"
deb="${debs[0]}"

field() { dpkg-deb --field "$deb" "$1"; }
expect_eq "package" velmora "$(field Package)"
expect_eq "version" "$(sed -n 's/^inline constexpr std::string_view kVersion = "\(.*\)";$/\1/p' \
  "$(dirname "$0")/../src/config.hpp")" "$(field Version)"
depends="$(field Depends)"
for dep in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libpam0g libpam-runtime libpam-modules libc6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] && ok || fail "Depends lacks $dep: $depends"
done
expect_eq "the PAM service is a configuration file" /etc/pam.d/kyv-desktop "$(dpkg-deb --info "$deb" conffiles)"

# Exactly these files, nothing of the tests or the build.
want="./etc/pam.d/kyv-desktop
./usr/bin/kyv-desktop
./usr/libexec/velmora/kyv-pdf-renderer
./usr/share/applications/org.kyv.desktop.desktop"
for size in 128 16 24 256 32 48 512 64; do
  want+=$'\n'"./usr/share/icons/hicolor/${size}x${size}/apps/org.kyv.desktop.png"
done
want+="
./usr/share/icons/hicolor/scalable/apps/org.kyv.desktop.svg
./usr/share/mime/packages/org.kyv.desktop.xml"
expect_eq "package contents" "$want" "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)"

root="$tmp/root"
dpkg-deb --extract "$deb" "$root"
share="$root/usr/share"
for png in "$share"/icons/hicolor/*x*/apps/org.kyv.desktop.png; do
  size="$(basename "$(dirname "$(dirname "$png")")")"
  [[ "$(file -b "$png")" == "PNG image data, ${size/x/ x }, 8-bit/color RGBA"* ]] && ok || fail "$png: $(file -b "$png")"
done
# The packed program is whole and runs: without a home it stops at its configuration folder.
expect_eq "the packed program starts" "2 Velmora: configuration error: cannot determine config directory" \
  "$(set +e; out="$(env -i PATH=/usr/bin:/bin "$root/usr/bin/kyv-desktop" 2>&1)"; echo "$? $out")"
# The program finds its PDF renderer from its own folder; the renderer is whole and refuses a
# call without its arguments (4).
expect_eq "the packed PDF renderer starts" 4 \
  "$(set +e; env -i "$root/usr/bin/../libexec/velmora/kyv-pdf-renderer" >/dev/null 2>&1; echo $?)"
# Nothing packed names the build folder: a program would run whatever sits there now.
build_paths=(-e "$(cd "$build" && pwd)/" -e "$(cd "$build" && pwd -P)/")
for program in usr/bin/kyv-desktop usr/libexec/velmora/kyv-pdf-renderer; do
  found="$(strings -a "$root/$program" | grep -F "${build_paths[@]}" || true)"
  expect_eq "$program names no build folder" "" "$found"
done

entry="$share/applications/org.kyv.desktop.desktop"
if out="$(desktop-file-validate "$entry" 2>&1)" && [ -z "$out" ]; then ok; else fail "desktop-file-validate: $out"; fi
expect_eq "Exec" "Exec=kyv-desktop %F" "$(grep '^Exec=' "$entry")"
expect_eq "MimeType" "MimeType=application/vnd.kyv.sealed;" "$(grep '^MimeType=' "$entry")"
expect_eq "Icon" "Icon=org.kyv.desktop" "$(grep '^Icon=' "$entry")"

# A desktop that knows the base types and the package's files, nothing installed on this machine.
data="$tmp/data"
mkdir -p "$data/mime/packages" "$tmp/home" "$tmp/none"
cp -r "$share/applications" "$share/icons" "$data/"
cp /usr/share/mime/packages/freedesktop.org.xml "$share/mime/packages/org.kyv.desktop.xml" "$data/mime/packages/"
desk() {
  env -i PATH=/usr/bin:/bin HOME="$tmp/home" XDG_DATA_HOME="$data" XDG_DATA_DIRS="$tmp/none" \
    XDG_CONFIG_HOME="$tmp/home/.config" XDG_CONFIG_DIRS="$tmp/none" "$@"
}
desk update-mime-database "$data/mime"
desk update-desktop-database "$data/applications"

printf '\x89KYV\r\n\x1a\n\x00\x04sealed bytes' >"$tmp/sample.kyv"
cp "$tmp/sample.kyv" "$tmp/renamed.bin"
echo "not sealed, but named so" >"$tmp/named.KYV"
echo "plain notes" >"$tmp/notes.txt"
type=application/vnd.kyv.sealed
# GNOME asks GIO; a desktop xdg-mime does not know asks File::MimeInfo, when it is there.
desktops=(GNOME)
if command -v mimetype >/dev/null; then desktops+=(generic); else echo "note: mimetype is not installed; xdg-mime on other desktops is not checked"; fi
for de in "${desktops[@]}"; do
  for f in sample.kyv renamed.bin named.KYV notes.txt; do
    want=$type
    [ "$f" = notes.txt ] && want=text/plain
    expect_eq "$de: xdg-mime query filetype $f" "$want" "$(desk XDG_CURRENT_DESKTOP="${de/generic/}" xdg-mime query filetype "$tmp/$f")"
  done
  expect_eq "$de: xdg-mime query default" org.kyv.desktop.desktop \
    "$(desk XDG_CURRENT_DESKTOP="${de/generic/}" xdg-mime query default "$type")"
done
icons="$(desk gio info -a standard::icon "$tmp/sample.kyv" | sed -n 's/^ *standard::icon: //p')"
[[ "$icons" == org.kyv.desktop,* ]] && ok || fail "a sealed file's icon: $icons"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
