#!/usr/bin/env bash
# Builds the .deb and .rpm with CPack from the build tree, then: the .deb installs (its program
# marked "deb", its .desktop file and icons in place) and purges without a trace; the .rpm lists
# the expected files and its program is marked "rpm". Installing needs root (skipped otherwise).
# Usage: packages.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then dpkg --purge tolvar-chat >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G "DEB;RPM" -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/*.deb) rpm=$(ls "$work"/out/*.rpm)

expected=(
  /usr/bin/tolvar-chat
  /usr/share/applications/tolvar-chat.desktop
  /usr/share/icons/hicolor/32x32/apps/tolvar-chat.png
  /usr/share/icons/hicolor/128x128/apps/tolvar-chat.png
  /usr/share/icons/hicolor/256x256/apps/tolvar-chat.png
)
mark() { LC_ALL=C grep -oa 'TOLVAR_BUNDLE_KIND=[a-z]*' "$1"; }

# rpm: exactly the expected files, none of the system's folders, and the rpm mark.
listed=$(rpm -qpl "$rpm" 2>/dev/null | sort)
[[ $listed == "$(printf '%s\n' "${expected[@]}" | sort)" ]] || fail "rpm lists: $listed"
[[ $(rpm -qp --queryformat '%{NAME} %{VERSION}' "$rpm" 2>/dev/null) == "tolvar-chat 0.9.1" ]] || fail "rpm name or version"
# The payload as an uncompressed archive: the one program file in it carries the mark.
rpm2cpio "$rpm" >"$work/rpm.cpio"
[[ $(mark "$work/rpm.cpio") == TOLVAR_BUNDLE_KIND=rpm ]] || fail "rpm program mark: $(mark "$work/rpm.cpio")"

# deb: its fields, dependencies found by dpkg-shlibdeps, and the deb mark.
[[ $(dpkg-deb -f "$deb" Package Version | tr '\n' ' ') == "Package: tolvar-chat Version: 0.9.1 " ]] || fail "deb fields"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libwebkit2gtk-4.1 fonts-dejavu-core fonts-noto-color-emoji; do
  grep -q "$d" <<<"$depends" || fail "deb depends on no $d: $depends"
done
contents=$(dpkg-deb -c "$deb")
for file in "${expected[@]}"; do
  grep -q " \.$file\$" <<<"$contents" || fail "deb lacks $file"
done

if [[ $(id -u) -ne 0 ]]; then
  echo "not root: the .deb install is skipped"
  exit 77
fi
if dpkg-query -W tolvar-chat >/dev/null 2>&1; then
  fail "tolvar-chat is already installed on this machine; not touching it"
fi
installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
for file in "${expected[@]}"; do [[ -f $file ]] || fail "installed package lacks $file"; done
[[ $(mark /usr/bin/tolvar-chat) == TOLVAR_BUNDLE_KIND=deb ]] || fail "deb program mark"
# The launcher groups the windows by their class, the identifier of the settings.
identifier=$(sed -n 's/^ *"identifier": *"\([^"]*\)".*/\1/p' "$(dirname "$0")/../../config/settings.json")
grep -qx "StartupWMClass=$identifier" /usr/share/applications/tolvar-chat.desktop || fail "StartupWMClass is not $identifier"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/tolvar-chat.desktop || fail "desktop file"
fi
dpkg --purge tolvar-chat >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
installed=0
for file in "${expected[@]}"; do [[ ! -e $file ]] || fail "$file left after purge"; done
dpkg-query -W tolvar-chat >/dev/null 2>&1 && fail "still known to dpkg after purge"
echo "packages ok: $(basename "$deb"), $(basename "$rpm")"
