vcl 4.1;

# A caching front for patcher clients in Varnish (7.1): the same rules as cache-front.nginx.conf.
#
#     varnishd -a :56565 -f /etc/patcher/cache-front.vcl -s malloc,8g
#
# The origin is `patch-server --objects` (or nginx serving `patch-server --export DIR --objects`
# from the nginx-site.conf the export writes): its manifest names every file's object,
# objects/<sha256>, which never changes. Here:
# - objects and chunk indexes are kept for a year: whole when asked for whole, and then every
#   range of them is cut from the whole object; a range of an object not kept whole (a resumed
#   download, a delta download's range) is kept under a name of its own and fetched from the
#   origin as that range alone, so a cold range costs the origin no more than itself;
# - a request for several ranges at once gets 416 with the object's length (from its first byte,
#   kept apart), as Varnish answers it for whole objects, and clients then ask one range per
#   request;
# - the manifest is kept only to be revalidated: every request asks the origin with If-None-Match,
#   so a release is seen at once and an unchanged manifest costs the origin a 304;
# - everything else (bundles, /file, releases, the queue) passes to the origin as it is. Answers
#   that carry a session or a queue place are marked private by the origin and are never kept.
# tests/patch_server/cache_test.cpp runs clients through this very file.

backend patcher_origin {
    .host = "127.0.0.1";
    .port = "56566";
    .connect_timeout = 5s;
    # The origin may build a bundle before its first byte.
    .first_byte_timeout = 600s;
    .between_bytes_timeout = 60s;
}

sub vcl_recv {
    # Varnish answers kept objects without asking the origin: with a shared token, check it here.
    # if (req.http.X-Patcher-Token != "the-shared-token") { return (synth(401)); }

    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    if (req.url ~ "^/(objects|chunk-index)/[0-9a-f]{64}$") {
        # A range is looked for in the whole object first, then under a name of its own.
        if (req.restarts == 0 && req.http.Range) {
            set req.http.X-Patcher-Asked = req.http.Range;
            set req.http.X-Patcher-Whole-First = "1";
            if (req.http.Range ~ ",") {
                set req.http.X-Patcher-Length-Probe = "1";
                set req.http.X-Patcher-Range = "bytes=0-0";
            } else {
                set req.http.X-Patcher-Range = req.http.Range;
            }
        }
        unset req.http.Range;
        return (hash);
    }
    if (req.url == "/manifest") {
        return (hash);
    }
    return (pass);
}

sub vcl_hash {
    if (req.http.X-Patcher-Range && !req.http.X-Patcher-Whole-First) {
        hash_data(req.http.X-Patcher-Range);
    }
}

sub vcl_hit {
    # The whole object holds every range: Varnish cuts it, and answers several ranges with 416
    # and the length itself.
    if (req.http.X-Patcher-Whole-First) {
        set req.http.Range = req.http.X-Patcher-Asked;
        unset req.http.X-Patcher-Length-Probe;
    }
}

sub vcl_miss {
    if (req.http.X-Patcher-Whole-First) {
        unset req.http.X-Patcher-Whole-First;
        return (restart);
    }
}

sub vcl_backend_fetch {
    unset bereq.http.X-Patcher-Asked;
    unset bereq.http.X-Patcher-Length-Probe;
    if (bereq.http.X-Patcher-Range) {
        set bereq.http.Range = bereq.http.X-Patcher-Range;
        unset bereq.http.X-Patcher-Range;
    }
}

sub vcl_backend_response {
    if (bereq.url ~ "^/(objects|chunk-index)/" && (beresp.status == 200 || beresp.status == 206) &&
        beresp.http.Cache-Control !~ "(?i)private|no-store") {
        set beresp.ttl = 365d;
        # Varnish takes a Content-Range on a fetch of its own for a range it must cut itself; this
        # one is kept aside and put back on delivery.
        if (beresp.status == 206) {
            set beresp.http.X-Patcher-Content-Range = beresp.http.Content-Range;
            unset beresp.http.Content-Range;
        }
        return (deliver);
    }
    if (bereq.url == "/manifest" && beresp.status == 200 && beresp.http.ETag &&
        beresp.http.Cache-Control !~ "(?i)private|no-store") {
        # Fresh for a moment only (Varnish stores nothing with no time to live), then kept stale
        # for its ETag: the next request asks the origin with If-None-Match.
        set beresp.ttl = 1ms;
        set beresp.grace = 0s;
        set beresp.keep = 1d;
        return (deliver);
    }
}

sub vcl_deliver {
    if (resp.http.X-Patcher-Content-Range) {
        set resp.http.Content-Range = resp.http.X-Patcher-Content-Range;
        unset resp.http.X-Patcher-Content-Range;
    }
    if (req.http.X-Patcher-Length-Probe) {
        if (resp.status == 206 && resp.http.Content-Range ~ "^bytes 0-0/[0-9]+$") {
            set req.http.X-Patcher-Length = regsub(resp.http.Content-Range, "^bytes 0-0/", "");
            return (synth(416, "Range Not Satisfiable"));
        }
        return (synth(501, "Several ranges are not served here"));
    }
}

sub vcl_backend_error {
    set beresp.http.Cache-Control = "private, no-store";
}

sub vcl_synth {
    set resp.http.Cache-Control = "private, no-store";
    if (resp.status == 416 && req.http.X-Patcher-Length) {
        set resp.http.Content-Range = "bytes */" + req.http.X-Patcher-Length;
        synthetic("");
        return (deliver);
    }
}
