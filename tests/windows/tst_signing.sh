#!/bin/sh
# tst_signing.sh SIGN_SCRIPT WORKDIR FILE...
#
# Signing as the build signs when it is given a certificate: with a code-signing certificate made here for the test
# (openssl) in a PKCS#12 file with a password, SIGN_SCRIPT signs copies of the built programs, libraries and the
# installer (FILE...), and `osslsigncode verify` accepts each against that certificate, where it refused the file
# unsigned. A wrong password signs nothing and leaves the file as it was.
set -u
sign=$1
work=$2
shift 2

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
rm -rf "$work"
mkdir -p "$work" || exit 1
password="test password $$"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quorvel test signer" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }
printf '%s' "$password" >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" \
    -passout "file:$work/password" >>"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }
rm -f "$work/password" "$work/key.pem"

verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; }

for file in "$@"; do
    copy="$work/$(basename "$file")"
    cp "$file" "$copy" || { fail "cannot copy $file"; continue; }
    verify "$copy" && fail "$(basename "$file") passes the verification unsigned"
    QUORVEL_SIGN_PKCS12="$work/signer.p12" QUORVEL_SIGN_PASSWORD="not the password" sh "$sign" "$copy" \
        2>"$work/wrong.log" && fail "$(basename "$file") was signed with a wrong password"
    cmp -s "$file" "$copy" || fail "a failed signing changed $(basename "$file")"
    if QUORVEL_SIGN_PKCS12="$work/signer.p12" QUORVEL_SIGN_PASSWORD="$password" sh "$sign" "$copy"; then
        verify "$copy" || { fail "$(basename "$file") signed does not verify:"; cat "$work/verify.log" >&2; }
        grep -q "Quorvel test signer" "$work/verify.log" || fail "$(basename "$file") is not signed by the test's signer"
    else
        fail "signing $(basename "$file") failed"
    fi
done
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
rm -rf "$work"
echo "signed and verified $#"
