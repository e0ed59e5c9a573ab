#!/usr/bin/env python3
"""Request-smuggling probes shared by the keep-alive and the HAProxy tests.

Each probe is a POST whose framing is ambiguous or merely unusual, followed by a whole
request for REVERSE + MARKER. A server that frames it as RFC 9112 says either refuses it
(400, then closes) or answers the POST and then that request; one that frames it otherwise
answers a request hidden in a body, or joins the rest to the next client's request.
"""

REVERSE = b"/ds/rest/TServerMethods1/ReverseString/"
MARKER = b"SMUGGLED"
# The marker request's answer, wherever it shows up.
MARKER_ANSWER = b'{"result":["%s"]}' % MARKER[::-1]
NEXT = b"GET " + REVERSE + MARKER + b" HTTP/1.1\r\nHost: h\r\n\r\n"

REFUSED = "refused"  # 400 and the connection closes
FRAMED = "framed"    # the POST is answered, then the request after it
CLOSED = "closed"    # the POST is answered and the connection closes


def _post(headers, body, version=b"HTTP/1.1", line_end=b"\r\n"):
    head = [b"POST " + REVERSE + b"probe " + version, b"Host: h"] + headers
    return line_end.join(head) + line_end + line_end + body + NEXT


def _chunked(body):
    return _post([b"Transfer-Encoding: chunked"], body)


# The body of a TE.CL probe: a front end reading the length forwards only "5c\r\n".
_HIDDEN = b"GET " + REVERSE + MARKER + b" HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n"

# (name, bytes, what restdesk --keep-alive does with them)
PROBES = [
    ("CL.TE", _post([b"Content-Length: 6", b"Transfer-Encoding: chunked"], b"0\r\n\r\n"), REFUSED),
    ("TE.CL", _post([b"Transfer-Encoding: chunked", b"Content-Length: 4"],
                    b"%x\r\n" % len(_HIDDEN) + _HIDDEN + b"\r\n0\r\n\r\n"), REFUSED),
    ("TE trailing blank", _post([b"Transfer-Encoding: chunked "], b"0\r\n\r\n"), FRAMED),
    ("TE tab before value", _post([b"Transfer-Encoding:\tchunked"], b"0\r\n\r\n"), FRAMED),
    ("TE xchunked", _post([b"Transfer-Encoding: xchunked"], b"0\r\n\r\n"), REFUSED),
    ("TE xchunked with CL", _post([b"Transfer-Encoding: xchunked", b"Content-Length: 5"],
                                  b"0\r\n\r\n"), REFUSED),
    ("TE chunked, identity", _post([b"Transfer-Encoding: chunked, identity"], b"0\r\n\r\n"),
     REFUSED),
    ("TE blank before colon", _post([b"Transfer-Encoding : chunked"], b"0\r\n\r\n"), REFUSED),
    ("TE tab before colon", _post([b"Transfer-Encoding\t: chunked"], b"0\r\n\r\n"), REFUSED),
    ("TE twice", _post([b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"],
                       b"0\r\n\r\n"), REFUSED),
    ("TE chunked then identity", _post([b"Transfer-Encoding: chunked",
                                        b"Transfer-Encoding: identity"], b"0\r\n\r\n"), REFUSED),
    ("TE folded", _post([b"Transfer-Encoding:", b" chunked"], b"0\r\n\r\n"), FRAMED),
    ("TE after bare CR", _post([b"X-A: 1\rTransfer-Encoding: chunked"], b"0\r\n\r\n"), REFUSED),
    ("TE without colon", _post([b"Transfer-Encoding chunked"], b"0\r\n\r\n"), REFUSED),
    ("two differing CL", _post([b"Content-Length: 0", b"Content-Length: 5"], b""), REFUSED),
    ("CL list", _post([b"Content-Length: 1, 1"], b"x"), REFUSED),
    ("CL with plus", _post([b"Content-Length: +1"], b"x"), REFUSED),
    ("CL negative", _post([b"Content-Length: -1"], b"x"), REFUSED),
    ("CL blank inside", _post([b"Content-Length: 1 0"], b"x"), REFUSED),
    ("CL blanks around", _post([b"Content-Length:  1 "], b"x"), FRAMED),
    ("CL blank before colon", _post([b"Content-Length : 1"], b"x"), REFUSED),
    ("bare LF", _post([b"Content-Length: 1"], b"x", line_end=b"\n"), FRAMED),
    ("bare LF chunked", _post([b"Transfer-Encoding: chunked"], b"1\nx\n0\n\n", line_end=b"\n"),
     FRAMED),
    ("chunk size overflows", _chunked(b"1" + b"0" * 16 + b"\r\n"), REFUSED),
    ("chunk size signed", _chunked(b"-1\r\nx\r\n0\r\n\r\n"), REFUSED),
    ("chunk size 0x", _chunked(b"0x1\r\nx\r\n0\r\n\r\n"), REFUSED),
    ("chunk size after blank", _chunked(b" 1\r\nx\r\n0\r\n\r\n"), REFUSED),
    ("chunk longer than size", _chunked(b"1\r\nxy\r\n0\r\n\r\n"), REFUSED),
    ("chunk extension", _chunked(b"1;a=b\r\nx\r\n0\r\n\r\n"), FRAMED),
    ("HTTP/1.0 chunked", _post([b"Connection: keep-alive", b"Transfer-Encoding: chunked"],
                               b"0\r\n\r\n", version=b"HTTP/1.0"), CLOSED),
]

# A whole request and the start of another: whatever comes next on the connection to the
# instance must never complete it.
PREFIX = (b"GET " + REVERSE + b"first HTTP/1.1\r\nHost: h\r\n\r\n"
          b"GET " + REVERSE + MARKER + b" HTTP/1.1\r\nX-Rest: ")


def answers_in(data):
    """The (status, body) of every answer with a length in data, in order."""
    found = []
    while data.startswith(b"HTTP/"):
        head, separator, rest = data.partition(b"\r\n\r\n")
        if not separator:
            break
        lines = head.split(b"\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        found.append((int(lines[0].split()[1]), rest[:length]))
        data = rest[length:]
    return found
