#!/usr/bin/env bash
# Makes the local cloud's TLS material in DIR: a certificate authority (ca.pem, ca.key) and a
# server certificate signed by it (server.pem, server.key) for "localhost", 127.0.0.1 and
# any further addresses given. Keys are made with mode 0600. An existing authority in DIR is
# kept, so clients that already trust it keep working; the server certificate is made anew.
#
#   make_cloud_tls.sh DIR [IP ...]
set -euo pipefail
dir=${1:?usage: make_cloud_tls.sh DIR [IP ...]}
shift
mkdir -p "$dir"
umask 077
if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 825 \
        -subj "/CN=zelvor local cloud test CA" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi
san="DNS:localhost,IP:127.0.0.1"
for ip in "$@"; do
    # Only literal addresses reach the extension text.
    [[ $ip =~ ^[0-9a-fA-F.:]+$ ]] || { echo "not an address: $ip" >&2; exit 2; }
    san="$san,IP:$ip"
done
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$san" \
    >"$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -out "$dir/server.pem" -days 825 -extfile "$dir/server.ext" 2>/dev/null
rm -f "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
chmod 0644 "$dir/ca.pem" "$dir/server.pem"
