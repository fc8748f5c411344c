#!/bin/sh
# Makes the build's development TLS set (the client files the programs of a build carry, and the
# certificates the TLS tests and an HTTPS devserver use) into the folder given as the only argument:
#   clientca.pem                 test CA certificate (what the client trusts)
#   clientcert.pem               a client certificate signed by the test CA
#   server.pem, server.key       server certificate for 127.0.0.1 and localhost, signed by the test CA
#   otherca.pem                  a second CA that signed nothing the client trusts
#   otherserver.pem, otherserver.key  server certificate for 127.0.0.1 and localhost, signed by the second CA
#   wrongname.pem, wrongname.key      server certificate signed by the test CA for another host only
#   selfsigned.pem, selfsigned.key    self-signed server certificate for 127.0.0.1 and localhost
#   expired.pem, expired.key          server certificate signed by the test CA that ended in 2020
#   notyetvalid.pem, notyetvalid.key  server certificate signed by the test CA that begins in 2099
# Development material only, with unencrypted keys. Every other certificate lasts ten years: a build's
# programs, and an installation made from a build without the maker's files, carry this CA, and a
# client must not lose its server a month after it was built.
set -eu
out=${1:?usage: make-test-certs.sh FOLDER}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
days=3650

ext="$work/server.ext"
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$ext"
wext="$work/wrongname.ext"
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:192.0.2.1,DNS:quillo.invalid\n' >"$wext"
cext="$work/client.ext"
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n' >"$cext"

make_ca() { # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" -subj "$2" \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
make_cert() { # name subject ca extfile
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "$2" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" -CAcreateserial \
    -days "$days" -sha256 -extfile "$4" -out "$work/$1.pem" 2>/dev/null
}

make_ca ca "/CN=QuilloSync Test CA"
make_ca other "/CN=QuilloSync Other Test CA"
make_cert server "/CN=127.0.0.1" ca "$ext"
make_cert client "/CN=QuilloSync Test Client" ca "$cext"
make_cert otherserver "/CN=127.0.0.1" other "$ext"
make_cert wrongname "/CN=quillo.invalid" ca "$wext"
# A certificate for 127.0.0.1 and localhost, signed by the test CA, valid between two fixed dates
# (openssl ca is the tool that takes a start date).
make_dated_cert() { # name start end
  : >"$work/index.txt"
  printf '[ca]\ndefault_ca=dev\n[dev]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\npolicy=any\n[any]\ncommonName=supplied\n' \
    "$work/index.txt" "$work" "$work/serial" >"$work/dated.cnf"
  openssl rand -hex 8 >"$work/serial"
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=127.0.0.1" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  openssl ca -batch -config "$work/dated.cnf" -cert "$work/ca.pem" -keyfile "$work/ca.key" -md sha256 \
    -startdate "$2" -enddate "$3" -extfile "$ext" -notext -in "$work/$1.csr" -out "$work/$1.pem" 2>/dev/null
}

make_dated_cert expired 20200101000000Z 20200201000000Z
make_dated_cert notyetvalid 20990101000000Z 21000101000000Z
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$work/selfsigned.key" -out "$work/selfsigned.pem" 2>/dev/null

cp "$work/ca.pem" "$out/clientca.pem"
cp "$work/client.pem" "$out/clientcert.pem"
cp "$work/server.pem" "$out/server.pem"
cp "$work/server.key" "$out/server.key"
cp "$work/other.pem" "$out/otherca.pem"
cp "$work/otherserver.pem" "$out/otherserver.pem"
cp "$work/otherserver.key" "$out/otherserver.key"
for name in wrongname selfsigned expired notyetvalid; do
  cp "$work/$name.pem" "$out/$name.pem"
  cp "$work/$name.key" "$out/$name.key"
done
