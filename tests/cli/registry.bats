# sandbox: plain
load helpers
load ../fixtures/registry/lib
bats_require_minimum_version 1.5.0

OBJ=/var/lib/zaro/cas/objects
PUB=http://127.0.0.1:5001
PRIV=http://127.0.0.1:5000

setup_file() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout /run/reg.key -out /run/reg.pem -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  start_registry 5000 --public=false
  start_registry 5001
  start_registry 5002 --read-only
  start_registry 5443 --tls --cert /run/reg.pem --key /run/reg.key
  push_token >/run/token
  make_oci_layout /run/oci
  printf 'LAYER=%s\nCONFIG=%s\nMANIFEST=%s\n' "$LAYER" "$CONFIG" "$MANIFEST" >/run/oci.env
}

teardown_file() {
  stop_registries
}

setup() {
  T=$(cat /run/token)
  source /run/oci.env
  AUTH=(-H "Authorization: Bearer $T")
}

@test "serve prints its banner" {
  run cat /run/reg-5000.log
  assert_output "$(printf '=== Zaro Registry ===\n\n  Port:      5000\n  TLS:       no\n  Read-only: no\n  Public:    no\n  CAS:       /var/lib/zaro/cas\n\n  Listening on :5000 (HTTP)\n  Registry running. Press Ctrl+C to stop.')"
  run zaro registry serve --port 5999 --tls
  assert_failure
  assert_line "Error: --cert and --key are required when --tls is enabled"
  run zaro registry serve --port 5001
  assert_failure
  assert_line --partial "Error: listen tcp :5001: bind: address already in use"
}

@test "skopeo copies an OCI layout into a private registry and back" {
  run skopeo copy --dest-tls-verify=false --dest-registry-token "$T" oci:/run/oci:latest docker://127.0.0.1:5000/busybox:1.36
  assert_success
  run skopeo inspect --tls-verify=false --registry-token "$T" docker://127.0.0.1:5000/busybox:1.36
  assert_success
  assert_output --partial "\"Digest\": \"sha256:$MANIFEST\""
  run skopeo copy --src-tls-verify=false --src-registry-token "$T" docker://127.0.0.1:5000/busybox:1.36 oci:/run/back:latest
  assert_success
  for d in "$LAYER" "$CONFIG" "$MANIFEST"; do
    cmp "/run/oci/blobs/sha256/$d" "/run/back/blobs/sha256/$d"
  done
  # Without a token nothing is read from a private server.
  run skopeo inspect --tls-verify=false docker://127.0.0.1:5000/busybox:1.36
  assert_failure
  # A public server answers the version check without a challenge, so the
  # client sends no token and its push is refused.
  run skopeo copy --dest-tls-verify=false --dest-registry-token "$T" oci:/run/oci:latest docker://127.0.0.1:5001/other:1
  assert_failure
}

@test "registry list, status, gc and token" {
  run zaro --no-color registry list
  assert_success
  assert_line --index 0 --regexp '^REPOSITORY +TAG +DIGEST +SIZE +CREATED$'
  assert_line --index 1 --regexp "^busybox +1.36 +sha256:${MANIFEST:0:12} +[0-9]+ B +[0-9-]+ [0-9:]+$"
  run zaro --no-color -o json registry list
  assert_output --partial "\"digest\": \"sha256:${MANIFEST:0:12}\""

  run zaro --no-color registry status
  assert_success
  assert_line "  Status:              running (foreground)"
  assert_line "  Repositories:        1"
  assert_line "  Manifests:           1"
  assert_line "    ●  busybox (1 tags)"

  printf 'junk' >/run/junk
  local junk
  junk=$(sha256sum /run/junk | cut -d' ' -f1)
  cp /run/junk "$OBJ/$junk"
  cp /run/junk "$OBJ/.partial"
  touch -d '2 hours ago' "$OBJ/$junk" "$OBJ/.partial" "$OBJ/$LAYER"
  printf 'young' >"$OBJ/$(printf young | sha256sum | cut -d' ' -f1)"
  run zaro --no-color registry gc --dry-run
  assert_success
  assert_output "$(printf '=== Registry Garbage Collection ===\n  (dry run — no files will be deleted)\n\n  would delete: %s (4 B)\n\n  Would free 4 B (1 blobs)' "${junk:0:16}")"
  [ -e "$OBJ/$junk" ]
  run zaro --no-color registry gc
  assert_success
  assert_line "  ✓  ${junk:0:16} deleted (4 B)"
  assert_line "  Freed 4 B (1 blobs removed)"
  [ ! -e "$OBJ/$junk" ] && [ -e "$OBJ/.partial" ] && [ -e "$OBJ/$LAYER" ]
  run zaro --no-color registry gc
  assert_line "  No unreferenced blobs found."

  run zaro --no-color registry token
  assert_success
  assert_line "  Access:  pull"
  assert_line --regexp '^    export REGISTRY_TOKEN="pull\|[0-9]+\.[0-9a-f]{64}"$'
  local pull
  pull=$(zaro --no-color registry token | sed -n '/Token:/{n;p}' | tr -d ' ')
  expect 200 GET "$PRIV/v2/busybox/tags/list" -H "Authorization: Bearer $pull"
  expect 401 DELETE "$PRIV/v2/busybox/manifests/nope" -H "Authorization: Bearer $pull"
  run zaro registry token --expiry 7d
  assert_failure
  assert_line 'Error: invalid expiry duration "7d": time: unknown unit "d" in duration "7d"'
  expect 401 GET "$PRIV/v2/" -H "Authorization: Bearer $(push_token --expiry -1h)"
  expect 200 GET "$PRIV/v2/" -u "token:$T"
}

@test "skopeo deletes by digest, which drops the tag" {
  run skopeo delete --tls-verify=false --registry-token "$T" "docker://127.0.0.1:5000/busybox@sha256:$MANIFEST"
  assert_success
  expect 404 GET "$PUB/v2/busybox/manifests/1.36"
  expect 200 GET "$PUB/v2/busybox/tags/list"
  assert_equal "$(cat /run/body)" '{"name":"busybox","tags":[]}'
  run zaro --no-color registry list
  assert_line --index 1 --regexp '^busybox +\(none\) +- +- +-$'
}

@test "version check, errors and routing" {
  expect 200 GET "$PUB/v2/"
  assert_equal "$(cat /run/body)" '{}'
  assert_equal "$(hdr Docker-Distribution-API-Version)" "registry/2.0"
  expect 200 POST "$PUB/v2"
  expect 401 GET "$PRIV/v2/"
  assert_equal "$(hdr WWW-Authenticate)" 'Bearer realm="zaro-registry",service="zaro-registry"'
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]}'
  assert_equal "$(hdr Content-Type)" "application/json"
  expect 401 GET "$PRIV/v2/_catalog" -H "Authorization: Basic $(printf 'token' | base64)"
  expect 200 GET "$PRIV/v2/_catalog" -H "Authorization: Basic $(printf 'me:%s' "$T" | base64 -w0)"

  local c
  for c in "/foo" "/v2/foo" "/v" ; do
    expect 404 GET "$PUB$c"
    assert_equal "$(cat /run/body)" "404 page not found"
    assert_equal "$(hdr X-Content-Type-Options)" "nosniff"
    assert_equal "$(hdr Content-Type)" "text/plain; charset=utf-8"
  done
  expect 404 POST "$PUB/v2/_catalog"
  assert_equal "$(cat /run/body)" "404 page not found"
  expect 301 GET "$PUB/v2//busybox/./x/../tags/list?n=1" --path-as-is
  assert_equal "$(hdr Location)" "/v2/busybox/tags/list?n=1"
  expect 400 GET "$PUB/v2/Foo/tags/list"
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"NAME_INVALID","message":"invalid repository name","detail":"Foo"}]}'
  expect 400 GET "$PUB/v2/a/blobs/b/manifests/c"
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"DIGEST_INVALID","message":"invalid digest format","detail":"b/manifests/c"}]}'
  expect 404 GET "$PUB/v2/nothing/tags/list"
  expect 405 POST "$PUB/v2/busybox/manifests/x"
  assert_equal "$(hdr Allow)" "GET, HEAD, PUT, DELETE"
  expect 405 PUT "$PUB/v2/busybox/blobs/sha256:$LAYER"
  assert_equal "$(hdr Allow)" "GET, HEAD, DELETE"
}

@test "catalog and tag paging with Link" {
  local r t
  for r in zz/a zz/b zz/c; do
    for t in t1 t2 t3; do
      expect 201 PUT "$PRIV/v2/$r/manifests/$t" "${AUTH[@]}" --data-binary "{\"schemaVersion\":2,\"tag\":\"$t\"}"
    done
  done
  expect 200 GET "$PUB/v2/_catalog?n=1&last=zz/a"
  assert_equal "$(cat /run/body)" '{"repositories":["zz/b"]}'
  assert_equal "$(hdr Link)" '</v2/_catalog?n=1&last=zz/b>; rel="next"'
  expect 200 GET "$PUB/v2/_catalog?n=2&last=zz/a"
  assert_equal "$(cat /run/body)" '{"repositories":["zz/b","zz/c"]}'
  assert_equal "$(hdr Link)" ""
  expect 200 GET "$PUB/v2/zz/a/tags/list?n=2"
  assert_equal "$(cat /run/body)" '{"name":"zz/a","tags":["t1","t2"]}'
  assert_equal "$(hdr Link)" '</v2/zz/a/tags/list?n=2&last=t2>; rel="next"'
  expect 200 GET "$PUB/v2/zz/a/tags/list?n=2&last=t2"
  assert_equal "$(cat /run/body)" '{"name":"zz/a","tags":["t3"]}'
  assert_equal "$(hdr Link)" ""
  # A page size that is no number, or below 1, is the default of 100.
  for n in x 2x 0 -1 99999999999999999999; do
    expect 200 GET "$PUB/v2/zz/a/tags/list?n=$n"
    assert_equal "$(cat /run/body)" '{"name":"zz/a","tags":["t1","t2","t3"]}'
  done
}

@test "manifest GET, HEAD, PUT and DELETE" {
  local body='{"schemaVersion":2,"manifests":null}' d
  d=sha256:$(printf '%s' "$body" | sha256sum | cut -d' ' -f1)
  expect 201 PUT "$PRIV/v2/m/manifests/one" "${AUTH[@]}" --data-binary "$body"
  assert_equal "$(hdr Docker-Content-Digest)" "$d"
  assert_equal "$(hdr Location)" "/v2/m/manifests/$d"
  expect 201 PUT "$PRIV/v2/m/manifests/two" "${AUTH[@]}" --data-binary "$body"
  expect 201 PUT "$PRIV/v2/m/manifests/three" "${AUTH[@]}" --data-binary '{"schemaVersion":2}'
  expect 201 PUT "$PRIV/v2/m/manifests/$d" "${AUTH[@]}" --data-binary "$body"
  expect 200 GET "$PUB/v2/m/manifests/one"
  assert_equal "$(cat /run/body)" "$body"
  assert_equal "$(hdr Content-Type)" "application/vnd.oci.image.index.v1+json"
  assert_equal "$(hdr ETag)" "\"$d\""
  expect 200 HEAD "$PUB/v2/m/manifests/$d"
  assert_equal "$(hdr Content-Length)" "${#body}"
  assert_equal "$(hdr Docker-Content-Digest)" "$d"
  expect 404 GET "$PUB/v2/m/manifests/nope"
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown to registry","detail":"nope"}]}'
  # Deleting by tag drops every tag of that digest and the manifest.
  expect 202 DELETE "$PRIV/v2/m/manifests/one" "${AUTH[@]}"
  expect 200 GET "$PUB/v2/m/tags/list"
  assert_equal "$(cat /run/body)" '{"name":"m","tags":["three"]}'
  expect 404 GET "$PUB/v2/m/manifests/$d"
  expect 202 DELETE "$PRIV/v2/m/manifests/sha256:$(printf '%064d' 0)" "${AUTH[@]}"
  expect 404 DELETE "$PRIV/v2/m/manifests/nope" "${AUTH[@]}"
}

@test "blob ranges and conditional requests" {
  head -c 100 /dev/urandom >/run/blob100
  local d
  d=sha256:$(sha256sum /run/blob100 | cut -d' ' -f1)
  upload_blob r /run/blob100 "$T" 5000
  # A committed upload is named by its repository: its Location answers at once.
  expect 200 HEAD "$PUB/v2/r/blobs/$d"
  expect 201 PUT "$PRIV/v2/r/manifests/v1" "${AUTH[@]}" --data-binary "{\"schemaVersion\":2,\"config\":{\"digest\":\"$d\"}}"
  expect 200 HEAD "$PUB/v2/any/where/blobs/$d"
  assert_equal "$(hdr Content-Length)" "100"
  assert_equal "$(hdr Accept-Ranges)" "bytes"
  expect 206 GET "$PUB/v2/r/blobs/$d" -H 'Range: bytes=0-9'
  assert_equal "$(stat -c %s /run/body)" 10
  assert_equal "$(hdr Content-Range)" "bytes 0-9/100"
  cmp -n 10 /run/body /run/blob100
  expect 416 GET "$PUB/v2/r/blobs/$d" -H 'Range: bytes=200-'
  assert_equal "$(hdr Content-Range)" "bytes */100"
  expect 206 GET "$PUB/v2/r/blobs/$d" -H 'Range: bytes=0-1,5-6'
  assert_equal "$(hdr Content-Type | cut -d';' -f1)" "multipart/byteranges"
  expect 304 GET "$PUB/v2/r/blobs/$d" -H "If-None-Match: \"$d\""
  expect 200 GET "$PUB/v2/r/blobs/$d" -H 'If-None-Match: "other"'
  cmp /run/body /run/blob100
  expect 412 GET "$PUB/v2/r/blobs/$d" -H 'If-Match: "other"'
  expect 200 GET "$PUB/v2/r/blobs/$d" -H 'Range: bytes=0-9' -H 'If-Range: "other"'
  expect 404 GET "$PUB/v2/r/blobs/sha256:$(printf '%064d' 1)"
}

@test "read-only server refuses every write" {
  expect 403 PUT "http://127.0.0.1:5002/v2/ro/manifests/x" --data-binary '{}'
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"DENIED","message":"registry is in read-only mode"}]}'
  expect 403 POST "http://127.0.0.1:5002/v2/ro/blobs/uploads/" "${AUTH[@]}"
  expect 403 DELETE "http://127.0.0.1:5002/v2/ro/blobs/sha256:$(printf '%064d' 1)"
  expect 200 GET "http://127.0.0.1:5002/v2/zz/a/manifests/t1"
}

@test "blob uploads" {
  printf 'abcdefghijklmno' >/run/up15
  local d id loc
  d=sha256:$(sha256sum /run/up15 | cut -d' ' -f1)
  expect 201 POST "$PRIV/v2/u/blobs/uploads/?digest=$d" "${AUTH[@]}" --data-binary @/run/up15
  assert_equal "$(hdr Location)" "/v2/u/blobs/$d"
  expect 400 POST "$PRIV/v2/u/blobs/uploads/?digest=sha256:$(printf '%064d' 2)" "${AUTH[@]}" --data-binary @/run/up15
  assert_equal "$(cat /run/body)" "{\"errors\":[{\"code\":\"DIGEST_INVALID\",\"message\":\"digest mismatch: expected sha256:$(printf '%064d' 2), got $d\"}]}"
  run ls /var/lib/zaro/registry/uploads
  assert_output ""
  rm "$OBJ/${d#sha256:}"

  expect 202 POST "$PRIV/v2/u/blobs/uploads/" "${AUTH[@]}"
  assert_equal "$(hdr Range)" "0-0"
  id=$(hdr Docker-Upload-UUID)
  loc=$(hdr Location)
  assert_equal "$loc" "/v2/u/blobs/uploads/$id"
  expect 202 PATCH "$PRIV$loc" "${AUTH[@]}" --data-binary abcdefghij
  assert_equal "$(hdr Range)" "0-9"
  expect 202 PATCH "$PRIV$loc" "${AUTH[@]}" --data-binary klmno
  assert_equal "$(hdr Range)" "0-14"
  expect 405 GET "$PRIV$loc" "${AUTH[@]}"
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"UNSUPPORTED","message":"unsupported upload method","detail":"GET"}]}'
  assert_equal "$(hdr Allow)" ""
  # A final body sent chunked is not read, so the digest of the 15 bytes holds.
  expect 201 PUT "$PRIV$loc?digest=$d" "${AUTH[@]}" -H 'Transfer-Encoding: chunked' --data-binary 'extra'
  cmp "$OBJ/${d#sha256:}" /run/up15
  [ ! -e "/var/lib/zaro/registry/uploads/$id" ]
  expect 404 PATCH "$PRIV$loc" "${AUTH[@]}" --data-binary x
  expect 404 PATCH "$PRIV/v2/u/blobs/uploads/not-a-uuid" "${AUTH[@]}" --data-binary x
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"BLOB_UPLOAD_UNKNOWN","message":"upload session not found","detail":"not-a-uuid"}]}'
  expect 400 PUT "$PRIV$loc" "${AUTH[@]}"
  assert_equal "$(cat /run/body)" '{"errors":[{"code":"DIGEST_INVALID","message":"digest query parameter is required"}]}'
}

@test "an upload is read in large pieces, and its completion does not read the data back" {
  head -c $((32 << 20)) /dev/urandom >/run/up32
  local d id loc pid reads
  d=sha256:$(sha256sum /run/up32 | cut -d' ' -f1)
  pid=$(head -1 /run/reg.pids)
  expect 202 POST "$PRIV/v2/big/blobs/uploads/" "${AUTH[@]}"
  id=$(hdr Docker-Upload-UUID)
  loc=$(hdr Location)
  traced "$pid" /run/patch.trace -c -- expect 202 PATCH "$PRIV$loc" "${AUTH[@]}" -T /run/up32
  assert_equal "$(hdr Range)" "0-$(((32 << 20) - 1))"
  # 16 KiB a read took 2,048 reads for these 32 MiB.
  reads=$(( $(calls /run/patch.trace read) + $(calls /run/patch.trace readv) ))
  echo "reads: $reads" >&2
  ((reads < 512))
  # The digest was taken as the bytes came: the data file is not opened again.
  traced "$pid" /run/put.trace -e trace=open,openat -- expect 201 PUT "$PRIV$loc?digest=$d" "${AUTH[@]}"
  run grep -c "uploads/$id/data" /run/put.trace
  assert_output 0
  cmp "$OBJ/${d#sha256:}" /run/up32
  rm -f /run/up32 "$OBJ/${d#sha256:}"
}

@test "HTTPS offers HTTP/2 by ALPN: curl and nghttp fetch a manifest and a blob range" {
  local d
  d=sha256:$(sha256sum /run/blob100 | cut -d' ' -f1)
  run curl -s --http2 --cacert /run/reg.pem -o /run/body -w '%{http_version} %{http_code}' https://localhost:5443/v2/r/manifests/v1
  assert_output "2 200"
  grep -q "$d" /run/body
  run curl -s --http2 --cacert /run/reg.pem -r 0-9 -o /run/body -w '%{http_version} %{http_code} %{size_download}' "https://localhost:5443/v2/r/blobs/$d"
  assert_output "2 206 10"
  cmp -n 10 /run/body /run/blob100
  run curl -s --http1.1 --cacert /run/reg.pem -o /dev/null -w '%{http_version} %{http_code}' https://localhost:5443/v2/
  assert_output "1.1 200"
  run nghttp -v https://localhost:5443/v2/r/manifests/v1
  assert_success
  assert_line "The negotiated protocol: h2"
  assert_line --partial ":status: 200"
  nghttp -H 'range: bytes=0-9' "https://localhost:5443/v2/r/blobs/$d" >/run/body 2>/dev/null
  assert_equal "$(stat -c %s /run/body)" 10
  cmp -n 10 /run/body /run/blob100
}

# tmp_peak COMMAND...: runs the command, its output in /run/out, and keeps
# the highest use of /var/tmp (kB) seen meanwhile in $peak.
tmp_peak() {
  "$@" >/run/out 2>&1 &
  local cmd=$! u
  while kill -0 $cmd 2>/dev/null; do
    u=$(df -k --output=used /var/tmp | tail -n 1)
    [ "$u" -gt "$peak" ] && peak=$u
    sleep 0.05
  done
  wait $cmd
}

@test "HTTP/2 bodies stream: an anonymous gigabyte is refused unread, an authorised upload reaches the file at flat memory" {
  start_registry 5444 --public=false --tls --cert /run/reg.pem --key /run/reg.key
  local pid base peak hwm0 hwm1 loc
  pid=$(tail -n 1 /run/reg.pids)
  base=$(df -k --output=used /var/tmp | tail -n 1)
  peak=$base

  # Refused at its headers: the body is never read, so nothing is spooled.
  tmp_peak bash -c "head -c 1G /dev/zero | curl -s --http2 --cacert /run/reg.pem -T - -X POST -o /dev/null \
    -w '%{http_version} %{http_code}' https://localhost:5444/v2/big/blobs/uploads/" || true
  assert_equal "$(cat /run/out)" "2 401"

  # Authorised: 256 MiB streamed into the upload file.
  req POST https://localhost:5444/v2/big/blobs/uploads/ --http2 --cacert /run/reg.pem "${AUTH[@]}"
  assert_equal "$code" 202
  loc=$(hdr Location)
  hwm0=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  tmp_peak bash -c "head -c 256M /dev/zero | curl -s --http2 --cacert /run/reg.pem -T - -X PATCH \
    -H 'Authorization: Bearer $T' -H 'Content-Type: application/octet-stream' -D /run/hdr -o /dev/null \
    -w '%{http_version} %{http_code}' https://localhost:5444$loc"
  assert_equal "$(cat /run/out)" "2 202"
  assert_equal "$(hdr Range)" "0-268435455"
  hwm1=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  # Peak growth in kB: /var/tmp untouched, the server's memory flat.
  [ $((peak - base)) -lt 4096 ]
  [ $((hwm1 - hwm0)) -lt 65536 ]
  assert_equal "$(stat -c %s /var/lib/zaro/registry/uploads/"${loc##*/}"/data)" 268435456
}
