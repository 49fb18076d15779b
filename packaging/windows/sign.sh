#!/bin/sh
# packaging/windows/sign.sh FILE...: signs each Windows program or library in place with Authenticode (osslsigncode),
# with the certificate and key of the PKCS#12 file that QUORVEL_SIGN_PKCS12 names and its password from
# QUORVEL_SIGN_PASSWORD. Neither is ever written into the build: the password reaches osslsigncode through a file
# only its user can read, removed when the signing ends, not its command line. QUORVEL_SIGN_TIMESTAMP_URL, when set,
# has each signature time-stamped (it then outlives the certificate); without it, SOURCE_DATE_EPOCH, when set, is the
# signing time, so that the same sources and certificate sign to the same bytes.
set -eu
: "${QUORVEL_SIGN_PKCS12:?names no certificate to sign with}"
[ -r "$QUORVEL_SIGN_PKCS12" ] || { echo "sign.sh: cannot read the certificate $QUORVEL_SIGN_PKCS12" >&2; exit 1; }
password_file=$(umask 077 && mktemp)
trap 'rm -f "$password_file"' EXIT
trap 'exit 1' INT TERM
printf '%s' "${QUORVEL_SIGN_PASSWORD:-}" >"$password_file"
# sign_one FILE: the file signed in place, or left as it was
sign_one() {
    file=$1
    set -- -pkcs12 "$QUORVEL_SIGN_PKCS12" -readpass "$password_file" -h sha256 -n "Quorvel Firmware Upgrade Tool"
    if [ -n "${QUORVEL_SIGN_TIMESTAMP_URL:-}" ]; then
        set -- "$@" -ts "$QUORVEL_SIGN_TIMESTAMP_URL"
    elif [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
        set -- "$@" -time "$SOURCE_DATE_EPOCH"
    fi
    rm -f "$file.signed"
    osslsigncode sign "$@" -in "$file" -out "$file.signed" >/dev/null ||
        { rm -f "$file.signed"; echo "sign.sh: signing $file failed" >&2; exit 1; }
    mv -f "$file.signed" "$file"
}
for file in "$@"; do
    sign_one "$file"
done
