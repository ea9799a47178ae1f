#!/usr/bin/env python3
r"""Stand-in game server: answers what quelvane asks of the game, and records every request.

Command line
    python3 tests/standin/game_server.py --port N [--host ADDR]... [--parent-watch]
                                         [--tls-cert FILE --tls-key FILE]

    --port 0 picks a free port.  --host may be given several times (every address is bound
    at the same port; default 127.0.0.1); --host 0.0.0.0 listens on every IPv4 address, so
    127.0.0.2 reaches the same server.  --parent-watch ends the server when its standard
    input reaches end of file (the test that started it has gone).  --tls-cert and
    --tls-key (PEM files) make it serve TLS as well: a connection whose first byte starts a
    TLS handshake is served over TLS with that certificate, any other as plain HTTP, so the
    control paths stay plain.  Once bound the server prints the line "listening PORT" and
    serves until it is killed.

HTTP
    HTTP/1.1 with persistent connections and no idle time limit; an HTTP/1.0 request, or
    one with "Connection: close", gets its answer and then the close.  Request bodies are
    read by Content-Length.  Ordinary answers carry Content-Length.  One thread per
    connection.

Sessions and characters
    A session is named by its PHPSESSID cookie value (lower-case letters and digits; the
    first PHPSESSID pair of the Cookie header counts) and points at a character; the
    character holds the game's numbers, inventory and action bar, so every session of one
    character shares them.  Ready at start:
      PHPSESSID=abc123: "Testchar", player 1234567, 12 ascensions (days shown as total and
          this-run rows), name shown in bold in the character pane
      PHPSESSID=def456: "Otherchar", player 7654321, no ascension (one days row), plain name
    Every character's password is "secret" unless set.
    The pwd hash of a session is the MD5 hex of its id unless set.  A character with
    ascensions shows the rows "Days Played (total):" and "Days Played (this run):", one
    without shows the single row "Days Played:" (with daycount).  Numbers in api.php
    answers are JSON strings (as the game sends them) or JSON numbers ("numbers").

Game paths (any method)
    /favicon.ico          a small icon, no session needed
    /maint.php            the maintenance page
    /login.php            GET: the login form, the game's hash-based one: its script
                          (an MD5 of its own, as browsers have none) puts
                          MD5HEX(MD5HEX(password) + ":" + challenge) into "response"
                          and empties "password" before the form posts "loggingin",
                          "loginname", "password", "challenge", "response" and "secure".
                          POST with a non-empty "loginname", an empty "password" and the
                          right "response" for its "challenge" (any challenge is taken): a
                          new session of that character (made with fresh numbers when
                          unknown), answered 302 with "Set-Cookie: PHPSESSID=ID; path=/;
                          httponly", then "Set-Cookie: appserver=standin; path=/", then
                          "Location: main.php".  Anything else (no name, a password in
                          clear text, a wrong response): the login page with "Login
                          failed." and no cookie.
    While maintenance is on every other game path (login.php too) answers 302 to maint.php
    (or to the config's "maintenancepage").
    Without a logged-in session every path below answers 302 to login.php.
    /api.php              needs "for"; "what" is a comma-separated list of status,
                          inventory and item ("id" names the item).  One name answers that
                          object alone; several answer an object with one member each.
                          status: playerid, name, pwd, ascensions, turnsplayed,
                          turnsthisrun, daycount, rollover, sign, path, lastadv {id, name,
                          link, container}.  inventory: item id to count.  item: the item
                          description, [] for an unknown id.  Without "for", or with an
                          unknown "what": a text that is not JSON.
    /charpane.php         "var turnsplayed = N;", "var turnsthisrun = N;",
                          "var rollover = N;", "var pwdhash = \"HASH\";" and the name in
                          a link to charsheet.php (bold or plain: "namelink")
    /charsheet.php        the rows Ascensions (only when above 0), Days Played, Sign,
                          Path (only when set); numbers with thousands commas
    /fight.php            a fight page of about 10 KB as the game sends one (scripts in the
                          head, the monster, the round's text, the combat form with skills
                          and items) that holds the anchor once and ends in "</body></html>"
    /displaycollection.php  a display case of about 1 MB (rows of items), the same way
    /submitnewchat.php    "graf" of "/whois NAME" with the session's "pwd": a link
                          showplayer.php?who=ID for a known character, else "Unknown
                          player"; a wrong pwd: "Invalid pwd."; any other graf is echoed
    /newchatmessages.php  {"msgs":[],"last":"...","delay":3000}
    /actionbar.php        action=fetch: the character's action bar JSON text as stored,
                          so every session of the character sees what any one set.
                          POST action=set with "bar": stores that text as it stands and
                          answers {"ok":true}
    /logout.php           logs the session out, 302 to login.php
    /afterlife.php        Valhalla, a full game page (as below).  action=ascend starts the
                          character's next run: one more ascension, no turns this run (the
                          turns played stay) and day 1 of it.
    anything else         a full game page: it holds the message box's anchor (ANCHOR
                          below) once and ends in "</body></html>", and shows the method,
                          path, query and form parameters as JSON in <pre id=echo>.
    Redirect Locations are relative ("login.php") unless the config says "rooted"
    ("/login.php") or "absolute" ("http://" + the request's Host + "/login.php").

Download sources of the game data update: /downloads/... and /_standin/downloads, described in
downloads.py.

Protocol scenarios: /scenario/NAME?PARAMS, by GET or POST (parameters from the query, then
from a form body; every "body" has a short default text).  PLAIN(body) below stands for
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + len + "\r\n\r\n" + body
    chunked     body (default "Hello, chunked world!"), size (16), te ("chunked": written as
                given, so "Chunked" or "CHUNKED"), ext (each size line gets ";" + ext),
                trailer (one trailer line), hex=upper (upper-case sizes), cut=1 (close in
                the middle of the first chunk).  Bytes:
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: " + te +
                "\r\n\r\n", then per chunk SIZEHEX [";" ext] "\r\n" DATA "\r\n", then
                "0" [";" ext] "\r\n", [trailer "\r\n"], "\r\n".  Stays open.
    nolength    body: "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body, close.
    short       body, missing (10): Content-Length is len(body) + missing, body, close.
    length      body, length: "Content-Length: " + length as given; stays open when it
                equals len(body), else closes after the body.
    continue    count (1) interim answers "HTTP/1.1 " + code (100) + " Continue\r\n\r\n",
                then PLAIN(body).
    status      code (204), reason (the standard phrase; may be empty), body:
                "HTTP/1.1 CODE REASON\r\n\r\n" for 1xx, 204, 205, 304, 305; otherwise
                with Content-Type, Content-Length and the body.
    417         times (1): on this connection the first `times` requests answer
                "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", the next
                PLAIN(body); then the count starts again.
    version     v ("HTTP/1.0"): v + " 200 OK\r\n..." with Content-Length and body, close.
    badstatus   kind: oneword "HTTP/1.1", twochar "HTTP/1.1 20 OK", unknown
                "HTTP/1.1 999 Unknown", as the status line; then Content-Type,
                Content-Length, the body, close.
    raw         bytes: exactly these bytes (percent-encoded in the URI), then close.
    redirect    n (3), k (1), code (302), style: relative "scenario/redirect?...",
                rooted "/scenario/redirect?...", absolute "http://HOST/scenario/redirect?..."
                (HOST: the request's Host, or host + ":" + this port when host is given,
                e.g. host=127.0.0.2), blank (relative, with a blank in the query: not a
                valid URI until the blank becomes "+").  Step k (k <= n) answers
                "HTTP/1.1 302 Found\r\nSet-Cookie: stepK=doneK; path=/\r\nLocation: L\r\n
                Content-Length: 0\r\n\r\n" pointing at step k+1; after step n:
                PLAIN("redirect chain done after N steps\nCookie: C\nHost: H\n").
    setcookie   cookie, location: "HTTP/1.1 302 Found\r\nSet-Cookie: " + cookie +
                "\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n".
    drop        the connection is closed without an answer.
    reset       the connection is reset (an RST, no FIN) without an answer.
    delay       ms (1000), body: PLAIN(body) after ms milliseconds.
    silent      s (300), head=1: nothing (or, with head=1, a head promising 100 bytes and
                7 of them) for s seconds, then close.
    endless     head (""), piece ("x"): the head's bytes, then the piece over and over (in
                blocks of about 64 KiB) until the client goes away.
    trickle     head (a head promising 1000000 bytes), ms (200): the head's bytes, then one
                byte "x" every ms milliseconds until the client goes away.
    Any other name answers 404.

Control paths (never journaled; a connection that carries one is left out of the list)
    GET  /_standin/journal      JSON list of every request received, oldest first:
                                {connection (id), accepted (its accept time), local (the
                                address:port it reached), time, request_line, method,
                                target, version, headers: [[name, value], ...], body}.
                                Texts hold one character per byte (U+0000 to U+00FF);
                                times are seconds since the epoch.
    POST /_standin/reset        empties the journal.
    GET  /_standin/connections  JSON list of the connections ever accepted:
                                {id, accepted, closed (null while open), local, peer,
                                requests}.
    GET  /_standin/sessions     JSON object: session id to its view (below).
    POST /_standin/session      JSON object of changes; answers the session's view.
                                "id" names the session (a new random id when missing);
                                "character" points it at that character (made when
                                unknown; required for a new session); "loggedin", "pwd";
                                and the character's own fields: playerid, turnsplayed,
                                turnsthisrun, rollover, ascensions (finished ones, as the
                                game counts), daycount, daythisrun, sign, path (null: no
                                row), inventory {id: count}, actionbar (JSON text, or a
                                value to print), lastadv, numbers ("string" or "number"),
                                namelink ("bold" or "plain"), password.
    GET|POST /_standin/config   server-wide settings, answered as JSON: maintenance
                                (bool), maintenancepage (where its redirects point,
                                "maint.php"), redirects ("relative", "rooted",
                                "absolute"), delays (an object of paths to
                                milliseconds: every request of such a path, game page
                                or scenario, is answered that much later; {} by
                                default).
"""

import argparse
import functools
import hashlib
import html
import json
import os
import secrets
import socket
import ssl
import string
import struct
import sys
import threading
import time
import traceback
import urllib.parse
from http import HTTPStatus

import downloads

CONTROL_PREFIX = "/_standin/"
SCENARIO_PREFIX = "/scenario/"


def text(data):
    """Bytes as text of one character per byte, as the journal shows them."""
    return data.decode("latin-1")


def raw(value):
    return value.encode("latin-1")


def md5_hex(value):
    return hashlib.md5(value.encode()).hexdigest()


def reason_of(code):
    try:
        return HTTPStatus(code).phrase
    except ValueError:
        return "Unknown"


# ---------------------------------------------------------------------------------------------
# The wire


class BadRequest(Exception):
    pass


class Request:
    def __init__(self, request_line, headers, body, arrived):
        self.request_line = request_line
        self.headers = headers
        self.body = body
        self.arrived = arrived
        parts = request_line.split()
        if len(parts) != 3:
            raise BadRequest("bad request line")
        self.method, self.target, self.version = parts
        if "://" in self.target:  # absolute form, as a proxy would send it
            parts = urllib.parse.urlsplit(self.target)
            self.path, self.query = parts.path or "/", parts.query
        else:
            self.path, _, self.query = self.target.partition("?")
        self.query_params = urllib.parse.parse_qsl(self.query, keep_blank_values=True, encoding="latin-1")
        content_type = self.header("Content-Type") or "application/x-www-form-urlencoded"
        self.form_params = []
        if body and content_type.startswith("application/x-www-form-urlencoded"):
            self.form_params = urllib.parse.parse_qsl(text(body), keep_blank_values=True, encoding="latin-1")

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def param(self, name, default=None):
        for n, v in self.query_params + self.form_params:
            if n == name:
                return v
        return default

    def body_param(self, default):
        return raw(self.param("body", default))

    def int_param(self, name, default):
        try:
            return int(self.param(name, default))
        except ValueError:
            return default

    def keeps_alive(self):
        connection = (self.header("Connection") or "").lower()
        if self.version == "HTTP/1.0":
            return connection == "keep-alive"
        return connection != "close"


def read_request(reader):
    """The next request on the connection, or None when it ends before one starts."""
    line = reader.readline(65536)
    if not line:
        return None
    arrived = time.time()
    request_line = text(line).rstrip("\r\n")
    headers = []
    while True:
        line = reader.readline(65536)
        if not line:
            raise EOFError("connection ended inside a request head")
        line = text(line).rstrip("\r\n")
        if line == "":
            break
        if line[0] in " \t" and headers:
            name, value = headers[-1]
            headers[-1] = (name, value + " " + line.strip())
            continue
        name, colon, value = line.partition(":")
        if colon:
            headers.append((name, value.strip()))
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            try:
                length = int(value)
            except ValueError:
                raise BadRequest("bad Content-Length") from None
    body = reader.read(length) if length > 0 else b""
    if len(body) < length:
        raise EOFError("connection ended inside a request body")
    return Request(request_line, headers, body, arrived)


def answer(code, headers=(), body=b"", reason=None, version="HTTP/1.1", length=True):
    """The bytes of an answer; Content-Length follows the given headers unless length is off."""
    head = "%s %s %s\r\n" % (version, code, reason_of(code) if reason is None else reason)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if length:
        head += "Content-Length: %d\r\n" % len(body)
    return raw(head + "\r\n") + body


def plain(body):
    return answer(200, [("Content-Type", "text/plain")], body)


def html_answer(body):
    return answer(200, [("Content-Type", "text/html; charset=UTF-8")], raw(body))


def json_answer(value):
    """A JSON text as it stands, or a value printed compactly as the game prints it."""
    body = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
    return answer(200, [("Content-Type", "application/json")], raw(body))


class Reply:
    """What a handler gives back: bytes to send, then a close, or a drop instead of any answer."""

    def __init__(self, data=b"", close=False, drop=False):
        self.data = data
        self.close = close
        self.drop = drop


# ---------------------------------------------------------------------------------------------
# Records of what arrived


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.journal = []
        self.connections = []

    def accepted(self, local, peer):
        with self.lock:
            record = {"id": len(self.connections) + 1, "accepted": time.time(), "closed": None,
                      "local": local, "peer": peer, "requests": 0, "control": False}
            self.connections.append(record)
            return record

    def closed(self, record):
        with self.lock:
            record["closed"] = time.time()

    def mark_control(self, record):
        with self.lock:
            record["control"] = True

    def request(self, record, request):
        with self.lock:
            record["requests"] += 1
            self.journal.append({
                "connection": record["id"], "accepted": record["accepted"], "local": record["local"],
                "time": request.arrived, "request_line": request.request_line,
                "method": request.method, "target": request.target, "version": request.version,
                "headers": [[n, v] for n, v in request.headers], "body": text(request.body)})

    def journal_json(self):
        with self.lock:
            return json.dumps(self.journal)

    def connections_json(self):
        with self.lock:
            return json.dumps([{k: v for k, v in c.items() if k != "control"}
                               for c in self.connections if not c["control"]])

    def reset(self):
        with self.lock:
            self.journal.clear()


# ---------------------------------------------------------------------------------------------
# The game's state

ITEMS = {
    1: {"name": "seal-clubbing club", "plural": "seal-clubbing clubs", "descid": "868780591", "image": "club.gif",
        "type": "weapon", "power": 10, "autosell": 1},
    25: {"name": "meat paste", "plural": "meat pastes", "descid": "304931458", "image": "meatpaste.gif",
         "type": "crafting", "power": 0, "autosell": 5},
    1003: {"name": "soda water", "plural": "soda waters", "descid": "520617245", "image": "soda.gif",
           "type": "crafting", "power": 0, "autosell": 35},
}

DEFAULT_ACTIONBAR = '{"whichpage":0,"pages":[[null,null,null,null,null,null,null,null,null,null,null,null]]}'

# The fields a character has, with the values of a character that first appears by logging in.
NEW_CHARACTER = {
    "playerid": 0, "turnsplayed": 100, "turnsthisrun": 100, "rollover": 1700000000, "ascensions": 0,
    "daycount": 3, "daythisrun": 3, "sign": "Mongoose", "path": None, "inventory": {},
    "actionbar": DEFAULT_ACTIONBAR, "numbers": "string", "namelink": "bold", "password": "secret",
    "lastadv": {"id": "15", "name": "The Spooky Forest", "link": "adventure.php?snarfblat=15", "container": ""},
}
INT_FIELDS = ("playerid", "turnsplayed", "turnsthisrun", "rollover", "ascensions", "daycount", "daythisrun")
CHOICES = {"numbers": ("string", "number"), "namelink": ("bold", "plain")}


class ControlError(Exception):
    pass


def checked_field(name, value):
    """A character field's value from a control request, or ControlError."""
    if name in INT_FIELDS:
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise ControlError("%s must be a whole number >= 0" % name)
    elif name in ("sign", "path"):
        if value is not None and not isinstance(value, str):
            raise ControlError("%s must be a text or null" % name)
    elif name in CHOICES:
        if value not in CHOICES[name]:
            raise ControlError("%s must be one of %s" % (name, ", ".join(CHOICES[name])))
    elif name == "inventory":
        if not isinstance(value, dict) or not all(k.isdigit() and isinstance(v, int) for k, v in value.items()):
            raise ControlError("inventory must map item ids to counts")
        value = {int(k): v for k, v in value.items()}
    elif name == "password":
        if not isinstance(value, str) or not value:
            raise ControlError("password must be a text")
    elif name == "actionbar":
        value = value if isinstance(value, str) else json.dumps(value)
    elif name == "lastadv":
        if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
            raise ControlError("lastadv must be an object of texts")
    return value


class Game:
    def __init__(self):
        self.lock = threading.Lock()
        self.characters = {}  # lower-case name -> character dict
        self.sessions = {}  # id -> {"character": lower-case name, "pwd", "loggedin"}
        self.config = {"maintenance": False, "maintenancepage": "maint.php", "redirects": "relative", "delays": {}}
        self.players = 0
        testchar = self.character("Testchar")
        testchar.update(playerid=1234567, turnsplayed=12345, turnsthisrun=345, ascensions=12, daycount=1002,
                        daythisrun=5, sign="Wallaby", inventory={25: 3, 1003: 7})
        other = self.character("Otherchar")
        other.update(playerid=7654321, turnsplayed=400, turnsthisrun=400, daycount=17, daythisrun=17,
                     namelink="plain")
        self.new_session("Testchar", "abc123")
        self.new_session("Otherchar", "def456")

    # Callers hold the lock from here on.

    def character(self, name):
        """The character of that name (letter case ignored), made when unknown."""
        key = name.lower()
        if key not in self.characters:
            self.players += 1
            fresh = json.loads(json.dumps(NEW_CHARACTER))
            fresh.update(name=name, playerid=1000000 + self.players)
            self.characters[key] = fresh
        return self.characters[key]

    def new_session(self, name, sid=None):
        sid = sid or "".join(secrets.choice(string.ascii_lowercase + string.digits) for _ in range(26))
        self.character(name)
        self.sessions[sid] = {"character": name.lower(), "pwd": md5_hex(sid), "loggedin": True}
        return sid

    def session_of(self, request):
        """(session id, session, character) of the request's PHPSESSID cookie; None when there is none."""
        for pair in (request.header("Cookie") or "").split(";"):
            name, _, value = pair.strip().partition("=")
            if name == "PHPSESSID":
                session = self.sessions.get(value)
                return (value, session, self.characters[session["character"]]) if session else None
        return None

    def view(self, sid):
        session = self.sessions[sid]
        character = dict(self.characters[session["character"]])
        character["inventory"] = {str(k): v for k, v in character["inventory"].items()}
        character["character"] = character.pop("name")
        return dict(id=sid, loggedin=session["loggedin"], pwd=session["pwd"], **character)

    def change_session(self, changes):
        if not isinstance(changes, dict):
            raise ControlError("the body must be a JSON object")
        sid = changes.get("id")
        if sid is not None and (not isinstance(sid, str) or not sid or sid.strip(string.ascii_lowercase + string.digits)):
            raise ControlError("id must be lower-case letters and digits")
        name = changes.get("character")
        if name is not None and (not isinstance(name, str) or not name):
            raise ControlError("character must be a name")
        if sid not in self.sessions:
            if name is None:
                raise ControlError("a new session needs a character")
            sid = self.new_session(name, sid)
        session = self.sessions[sid]
        fields = {}
        for key, value in changes.items():
            if key in ("id", "character"):
                continue
            if key == "loggedin":
                if not isinstance(value, bool):
                    raise ControlError("loggedin must be true or false")
            elif key == "pwd":
                if not isinstance(value, str) or not value or value.strip("0123456789abcdef"):
                    raise ControlError("pwd must be lower-case hexadecimal digits")
            elif key in NEW_CHARACTER:
                fields[key] = checked_field(key, value)
                continue
            else:
                raise ControlError("unknown field " + key)
            session[key] = value
        if name is not None:
            self.character(name)
            session["character"] = name.lower()
        self.characters[session["character"]].update(fields)
        return self.view(sid)

    def change_config(self, changes):
        if not isinstance(changes, dict):
            raise ControlError("the body must be a JSON object")
        for key, value in changes.items():
            if key == "maintenance" and isinstance(value, bool):
                self.config[key] = value
            elif key == "maintenancepage" and isinstance(value, str):
                self.config[key] = value
            elif key == "redirects" and value in ("relative", "rooted", "absolute"):
                self.config[key] = value
            elif key == "delays" and isinstance(value, dict) and all(
                    isinstance(ms, int) and not isinstance(ms, bool) and ms >= 0 for ms in value.values()):
                self.config[key] = dict(value)
            else:
                raise ControlError("bad config member " + key)
        return dict(self.config)


# ---------------------------------------------------------------------------------------------
# Game pages

ANCHOR = "<div style='overflow: auto'><center><table"


def game_page(title, content):
    """A full game page: the message box goes in front of the anchor."""
    return ("<html><head><title>%s</title></head>\n<body>\n%s width=95%% cellspacing=0 cellpadding=0>"
            "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>%s</b></td></tr>"
            "<tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td>\n%s\n"
            "</td></tr></table></center></td></tr></table></center></div>\n</body></html>"
            % (html.escape(title), ANCHOR, html.escape(title), content))


def echo(request):
    seen = {"method": request.method, "path": request.path,
            "query": [list(p) for p in request.query_params], "form": [list(p) for p in request.form_params]}
    return "<pre id=echo>%s</pre>" % html.escape(json.dumps(seen))


# The game's login page computes the response in the browser; an MD5 of its own, since browsers
# offer none to a page's script.
LOGIN_SCRIPT = r"""<script>
function md5hex(text) {
  var bytes = unescape(encodeURIComponent(text)), n = bytes.length, words = [], i;
  var blocks = ((n + 8) >> 6) + 1;
  for (i = 0; i < blocks * 16; i++) words[i] = 0;
  for (i = 0; i < n; i++) words[i >> 2] |= bytes.charCodeAt(i) << ((i % 4) * 8);
  words[n >> 2] |= 0x80 << ((n % 4) * 8);
  words[blocks * 16 - 2] = n * 8;
  var shifts = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21], table = [];
  for (i = 0; i < 64; i++) table[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) | 0;
  var state = [0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476];
  for (var block = 0; block < words.length; block += 16) {
    var a = state[0], b = state[1], c = state[2], d = state[3];
    for (i = 0; i < 64; i++) {
      var round = i >> 4, f, g;
      if (round == 0) { f = (b & c) | (~b & d); g = i; }
      else if (round == 1) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
      else if (round == 2) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
      else { f = c ^ (b | ~d); g = (7 * i) % 16; }
      var sum = (a + f + table[i] + words[block + g]) | 0, shift = shifts[round * 4 + i % 4];
      a = d; d = c; c = b;
      b = (b + ((sum << shift) | (sum >>> (32 - shift)))) | 0;
    }
    state = [(state[0] + a) | 0, (state[1] + b) | 0, (state[2] + c) | 0, (state[3] + d) | 0];
  }
  var hex = "";
  for (i = 0; i < 16; i++) hex += ((state[i >> 2] >>> ((i % 4) * 8)) & 255).toString(16).padStart(2, "0");
  return hex;
}
function hashLogin(form) {
  form.response.value = md5hex(md5hex(form.password.value) + ":" + form.challenge.value);
  form.password.value = "";
  return true;
}
</script>"""


def login_page(message=""):
    challenge = secrets.token_hex(16)
    return game_page("Log In", message + LOGIN_SCRIPT +
                     "<form name=Login action=login.php method=post onsubmit=\"return hashLogin(this)\">"
                     "<input type=hidden name=loggingin value=\"Yup.\">"
                     "<input type=hidden name=challenge value=\"%s\">"
                     "<input type=hidden name=response value=\"\">"
                     "<input type=hidden name=secure value=\"1\">"
                     "Name: <input name=loginname> Password: <input type=password name=password>"
                     "<input type=submit value=\"Log In\"></form>" % challenge)


def number(character, value):
    return str(value) if character["numbers"] == "string" else value


def api_status(session, character):
    n = lambda v: number(character, v)
    return {"playerid": n(character["playerid"]), "name": character["name"], "pwd": session["pwd"],
            "ascensions": n(character["ascensions"]), "turnsplayed": n(character["turnsplayed"]),
            "turnsthisrun": n(character["turnsthisrun"]), "daycount": n(character["daycount"]),
            "rollover": n(character["rollover"]), "sign": character["sign"] or "None",
            "path": character["path"] or "None", "lastadv": character["lastadv"]}


def api_item(character, item_id):
    item = ITEMS.get(item_id)
    if item is None:
        return []
    return dict({k: number(character, v) if isinstance(v, int) else v for k, v in item.items()},
                id=number(character, item_id))


def charpane(session, character):
    name = html.escape(character["name"])
    label = "<b>%s</b>" % name if character["namelink"] == "bold" else name
    return ("<html><head><title>Character Pane</title>\n<script language=Javascript>\n<!--\n"
            "var turnsplayed = %d;\nvar turnsthisrun = %d;\nvar rollover = %d;\nvar pwdhash = \"%s\";\n"
            "//-->\n</script></head>\n<body bgcolor=white><center>\n"
            "<a class=nounder target=mainpane href=\"charsheet.php\"><img src=\"/images/otherimages/classav1.gif\""
            " width=60 height=100 border=0></a><br>\n"
            "<a class=nounder target=mainpane href=\"charsheet.php\">%s</a><br>Level 13<br>\n"
            "</center></body></html>"
            % (character["turnsplayed"], character["turnsthisrun"], character["rollover"], session["pwd"], label))


def charsheet(character):
    row = "<tr><td align=right>%s</td><td><b>%s</b></td></tr>\n"
    rows = row % ("Level:", "13")
    if character["ascensions"] > 0:
        rows += row % ("<a href=\"ascensionhistory.php?who=%d\">Ascensions:</a>" % character["playerid"],
                       "{:,}".format(character["ascensions"]))
        rows += row % ("Days Played (total):", "{:,}".format(character["daycount"]))
        rows += row % ("Days Played (this run):", "{:,}".format(character["daythisrun"]))
    else:
        rows += row % ("Days Played:", "{:,}".format(character["daycount"]))
    for label, key in (("Sign:", "sign"), ("Path:", "path")):
        if character[key]:
            rows += row % (label, html.escape(character[key]))
    return game_page("Character Sheet", "<center><b>%s</b></center>\n<table>\n%s</table>"
                     % (html.escape(character["name"]), rows))


FIGHT_HEAD = """<script language=Javascript src="/images/scripts/jquery-1.3.1.min.js"></script>
<script type="text/javascript" src="/images/scripts/pop_query.20130705.js"></script>
<script type="text/javascript" src="/images/scripts/ircm.20230626.js"></script>
<link rel="stylesheet" type="text/css" href="/images/styles.20230117d.css">
<style type='text/css'>
.faded { zoom: 1; filter: alpha(opacity=35); opacity: 0.35; -khtml-opacity: 0.35; -moz-opacity: 0.35; }
#monname { font-weight: bold; } .hp { color: red; font-weight: bold; } .mp { color: blue; font-weight: bold; }
</style>
<script language=Javascript>
var onturn = %(turn)d;
var actionbar = true;
function updateParseItem(iid, field, info) {
    var tbl = $('#ic' + iid);
    var data = parseItem(tbl);
    if (!data) return;
    data[field] = info;
    var out = [];
    for (var i in data) { if (!data.hasOwnProperty(i)) continue; out.push(i + '=' + data[i]); }
    tbl.attr('rel', out.join('&'));
}
function parseItem(tbl) {
    tbl = $(tbl);
    var rel = tbl.attr('rel');
    var data = {};
    if (!rel) return data;
    var parts = rel.split('&');
    for (var i in parts) { if (!parts.hasOwnProperty(i)) continue; var kv = parts[i].split('='); data[kv[0]] = kv[1]; }
    return data;
}
function dojax(dourl, afterFunc, hoverCaller, failureFunc, method, params) {
    $.ajax({ type: method || 'GET', url: dourl, cache: false, data: params || null,
        global: false, success: function (out) { if (afterFunc) eval(afterFunc); },
        error: function () { if (failureFunc) failureFunc(); } });
}
if (parent.charpane) { parent.charpane.location.href = "charpane.php"; }
</script>"""

FIGHT_SKILLS = ["Lunging Thrust-Smack", "Thrust-Smack", "Clobber", "Lunge Smack", "Cannelloni Cannon",
                "Saucestorm", "Weapon of the Pastalord", "Stream of Sauce", "Spaghetti Spear", "Ravioli Shurikens",
                "Entangling Noodles", "Shell Up", "Headbutt", "Toss", "Kneebutt", "Stuffed Mortar Shell",
                "Saucegeyser", "Candyblast", "Noodles of Fire", "Bawdy Refrain", "Cacophony of Destruction",
                "Moxious Maneuver", "Tango of Terror", "Suckerpunch", "Sing", "Disco Dance of Doom",
                "Disco Face Stab", "Knife in the Dark", "Summon Love Gnats", "Silent Slice"]
FIGHT_ITEMS = ["seal tooth", "spices", "dictionary", "facsimile dictionary", "gas balloon", "meat paste",
               "soda water", "turtle totem", "saucepan", "hermit permit", "worthless trinket",
               "chewing gum on a string", "ten-leaf clover", "disassembled clover", "Knob Goblin firecracker", "PADL Phone", "jam band bootleg",
               "divine champagne popper", "spectre scepter", "rock band flyers", "antique hand mirror",
               "Ferrigno's Elixir of Power", "scroll of turning", "fake blood", "superamplified boom box"]


def fight_page(character, request):
    """A fight as the game shows it, about 10 KB, with what arrived echoed at its end."""
    skills = "".join("<option value=\"%d\">%s (%d Mana Points)</option>\n" % (7000 + i, name, i % 9 + 1)
                     for i, name in enumerate(FIGHT_SKILLS))
    items = "".join("<option value=\"%d\" picurl=\"item%d\">%s (%d)</option>\n" % (2000 + i, i, name, i % 4 + 1)
                    for i, name in enumerate(FIGHT_ITEMS))
    rounds = "".join(
        "<p>You %s the Knob Goblin Assistant Chef for <font color=blue><b>%d</b></font> damage. "
        "It %s you for <b>%d</b> damage, and you lose some of your dignity as well.</p>\n"
        "<table><tr><td><img src=\"/images/itemimages/hp.gif\" width=30 height=30></td><td valign=center>"
        "You lose %d hit points.</td></tr></table>\n"
        % (verb, 10 + n, blow, n + 2, n + 2)
        for n, (verb, blow) in enumerate([("smack", "pokes"), ("bludgeon", "prods"), ("wallop", "jabs"),
                                          ("clobber", "slaps")]))
    content = (
        "<center><table><tr><td><img id='monpic' src=\"/images/adventureimages/kg_chef.gif\" width=100 height=100>"
        "</td><td valign=center>You're fighting <span id='monname'>a Knob Goblin Assistant Chef</span>"
        "<font size=2><span class='hp'> (HP: 23)</span></font></td></tr></table></center>\n"
        "<blockquote>He's wearing a tall white hat and brandishing a cleaver. He looks like he'd rather be cooking "
        "something, but you'll have to do.</blockquote>\n%s"
        "<center><table><tr><td><form name=attack action=fight.php method=post><input type=hidden name=action "
        "value=\"attack\"><input class=button type=submit value=\"Attack with your weapon\"></form></td></tr>"
        "<tr><td><form name=skill action=fight.php method=post><input type=hidden name=action value=\"skill\">"
        "<select name=whichskill><option value=\"0\">(select a skill)</option>\n%s</select>"
        "<input class=button type=submit value=\"Use Skill\"></form></td></tr>"
        "<tr><td><form name=useitem action=fight.php method=post><input type=hidden name=action value=\"useitem\">"
        "<select name=whichitem><option value=\"0\">(select an item)</option>\n%s</select>"
        "<select name=whichitem2><option value=\"0\">(select an item)</option>\n%s</select>"
        "<input class=button type=submit value=\"Use Item(s)\"></form></td></tr>"
        "<tr><td><form name=runaway action=fight.php method=post><input type=hidden name=action value=\"runaway\">"
        "<input class=button type=submit value=\"Run Away\"></form></td></tr></table></center>\n"
        "<p>%s has %d turns played this run.</p>\n%s"
        % (rounds, skills, items, items, html.escape(character["name"]), character["turnsthisrun"], echo(request)))
    page = game_page("Combat!", content)
    return page.replace("</head>", FIGHT_HEAD % {"turn": character["turnsplayed"]} + "\n</head>", 1)


@functools.lru_cache(maxsize=None)
def display_case(name):
    """A display case of about 1 MB, made once per character: rows of items, as a collector's grows."""
    row = ("<tr><td><img src=\"/images/itemimages/item%d.gif\" class=hand onClick='descitem(%d)'></td>"
           "<td valign=center><b>%s</b> (%d)</td></tr>\n")
    rows = "".join(row % (i, 100000 + i, html.escape(FIGHT_ITEMS[i % len(FIGHT_ITEMS)]), i % 97 + 1)
                   for i in range(6990))
    return game_page("Display Case", "<center><b>%s's Display Case</b></center>\n<table>\n%s</table>"
                     % (html.escape(name), rows))


# ---------------------------------------------------------------------------------------------
# Connections


class Connection:
    def __init__(self, server, sock, record):
        self.server = server
        self.sock = sock
        self.record = record
        self.rejected_417 = 0  # 417 answers given since the last 200 of /scenario/417
        self.aborting = False  # the close is to be a reset

    def run(self):
        try:
            self.start_tls()
            reader = self.sock.makefile("rb")
            while True:
                try:
                    request = read_request(reader)
                except BadRequest as e:
                    self.send(answer(400, [("Content-Type", "text/plain")], raw(str(e))))
                    return
                if request is None:
                    return
                reply = self.handle(request)
                if reply.drop:
                    return
                self.send(reply.data)
                if reply.close or not request.keeps_alive():
                    return
        except (OSError, EOFError):
            pass
        finally:
            self.close()

    def start_tls(self):
        """Serves the connection over TLS when its first byte opens a handshake record."""
        if self.server.tls is not None and self.sock.recv(1, socket.MSG_PEEK) == b"\x16":
            self.sock = self.server.tls.wrap_socket(self.sock, server_side=True)

    def send(self, data):
        if data:
            self.sock.sendall(data)

    def close(self):
        """Half-closes first and waits briefly for the peer, so unread input cannot reset what was sent;
        an abort (scenario reset) closes at once."""
        self.server.recorder.closed(self.record)
        try:
            if not self.aborting:
                self.sock.shutdown(socket.SHUT_WR)
                self.sock.settimeout(2)
                while self.sock.recv(65536):
                    pass
        except OSError:
            pass
        self.sock.close()

    def handle(self, request):
        if request.path.startswith(CONTROL_PREFIX):
            self.server.recorder.mark_control(self.record)
            return self.control(request)
        self.server.recorder.request(self.record, request)
        with self.server.game.lock:
            delay = self.server.game.config["delays"].get(request.path, 0)
        time.sleep(delay / 1000)  # outside the lock: other connections are served meanwhile
        try:
            if request.path.startswith(SCENARIO_PREFIX):
                return self.scenario(request)
            if request.path.startswith(downloads.PREFIX):
                return Reply(*self.server.downloads.serve(request, self))
            with self.server.game.lock:
                return Reply(self.game(request))
        except Exception:  # a fault of this server: show it to the test instead of a silent close
            return Reply(answer(500, [("Content-Type", "text/plain")], raw(traceback.format_exc())), close=True)

    # --- control

    def control(self, request):
        recorder, game = self.server.recorder, self.server.game
        route = (request.method, request.path[len(CONTROL_PREFIX):])
        try:
            if route == ("GET", "journal"):
                return Reply(json_answer(recorder.journal_json()))
            if route == ("GET", "connections"):
                return Reply(json_answer(recorder.connections_json()))
            if route == ("POST", "reset"):
                recorder.reset()
                return Reply(json_answer({}))
            if route[1] == "downloads":
                body = json.loads(request.body.decode() or "{}") if request.method == "POST" else {}
                return Reply(json_answer(self.server.downloads.control(request.method, body)))
            with game.lock:
                if route == ("GET", "sessions"):
                    return Reply(json_answer({sid: game.view(sid) for sid in game.sessions}))
                if route[1] == "session" or route[1] == "config":
                    body = json.loads(request.body.decode() or "{}") if request.method == "POST" else {}
                    change = game.change_session if route[1] == "session" else game.change_config
                    return Reply(json_answer(change(body)))
        except (ControlError, ValueError) as e:
            return Reply(answer(400, [("Content-Type", "text/plain")], str(e).encode()))
        return Reply(answer(404, [("Content-Type", "text/plain")], b"no such control path"))

    # --- game paths (under the game lock)

    def location(self, request, page):
        style = self.server.game.config["redirects"]
        return {"relative": page, "rooted": "/" + page,
                "absolute": "http://%s/%s" % (request.header("Host") or self.record["local"], page)}[style]

    def redirect(self, request, page):
        return answer(302, [("Location", self.location(request, page))])

    def game(self, request):
        game, path = self.server.game, request.path
        if path == "/favicon.ico":
            return answer(200, [("Content-Type", "image/x-icon")], b"\x00\x00\x01\x00\x00\x00")
        if path == "/maint.php":
            return html_answer(game_page("Maintenance", "The game is down for maintenance. Please try again later."))
        if game.config["maintenance"]:
            return self.redirect(request, game.config["maintenancepage"])
        if path == "/login.php":
            return self.login(request)
        found = game.session_of(request)
        if found is None or not found[1]["loggedin"]:
            return self.redirect(request, "login.php")
        sid, session, character = found
        pages = {"/api.php": self.api, "/charpane.php": lambda r, s, c: html_answer(charpane(s, c)),
                 "/charsheet.php": lambda r, s, c: html_answer(charsheet(c)),
                 "/fight.php": lambda r, s, c: html_answer(fight_page(c, r)),
                 "/displaycollection.php": lambda r, s, c: html_answer(display_case(c["name"])),
                 "/submitnewchat.php": self.chat_submit, "/newchatmessages.php": self.chat_messages,
                 "/actionbar.php": self.actionbar, "/logout.php": self.logout, "/afterlife.php": self.afterlife}
        if path in pages:
            return pages[path](request, session, character)
        return html_answer(game_page(path.lstrip("/") or "index", "<p>%s</p>\n%s"
                                     % (html.escape(character["name"]), echo(request))))

    def login(self, request):
        if request.method != "POST":
            return html_answer(login_page())
        name = request.param("loginname", "")
        if not name or request.param("password", "") != "":
            return html_answer(login_page("<p>Login failed.</p>"))
        expected = md5_hex(md5_hex(self.server.game.character(name)["password"]) + ":"
                           + request.param("challenge", ""))
        if request.param("response") != expected:
            return html_answer(login_page("<p>Login failed.</p>"))
        sid = self.server.game.new_session(name)
        return answer(302, [("Set-Cookie", "PHPSESSID=%s; path=/; httponly" % sid),
                            ("Set-Cookie", "appserver=standin; path=/"),
                            ("Location", self.location(request, "main.php"))])

    def logout(self, request, session, character):
        session["loggedin"] = False
        return self.redirect(request, "login.php")

    def afterlife(self, request, session, character):
        if request.param("action") == "ascend":
            character.update(ascensions=character["ascensions"] + 1, turnsthisrun=0, daythisrun=1)
            title = "Reborn"
        else:
            title = "The Afterlife"
        return html_answer(game_page(title, "<p>%s</p>\n%s" % (html.escape(character["name"]), echo(request))))

    def api(self, request, session, character):
        if request.param("for") is None:
            return html_answer("Error: the 'for' parameter is required.")
        parts = {}
        for what in request.param("what", "").split(","):
            if what == "status":
                parts[what] = api_status(session, character)
            elif what == "inventory":
                parts[what] = {str(k): number(character, v) for k, v in character["inventory"].items()}
            elif what == "item":
                parts[what] = api_item(character, request.int_param("id", 0))
            else:
                return html_answer("Error: unknown 'what': %s" % html.escape(what))
        return json_answer(next(iter(parts.values())) if len(parts) == 1 else parts)

    def chat_submit(self, request, session, character):
        graf = request.param("graf", "")
        command, _, rest = graf.partition(" ")
        if command.lower() != "/whois":
            return html_answer("<font color=blue>[%s] %s</font>" % (html.escape(character["name"]), html.escape(graf)))
        if request.param("pwd") != session["pwd"]:
            return html_answer("Invalid pwd.")
        who = self.server.game.characters.get(rest.strip().lower())
        if who is None:
            return html_answer("<font color=green>Unknown player %s.</font>" % html.escape(rest.strip()))
        return html_answer("<a target=mainpane href=\"showplayer.php?who=%d\"><b style=\"color: black;\">%s</b></a>"
                           " (#%d), the Level 13 Seal Clubber, is online." % (who["playerid"], html.escape(who["name"]),
                                                                              who["playerid"]))

    def chat_messages(self, request, session, character):
        return json_answer({"msgs": [], "last": request.param("lasttime") or str(int(time.time())), "delay": 3000})

    def actionbar(self, request, session, character):
        action = request.param("action")
        if action == "fetch":
            return json_answer(character["actionbar"])
        if action == "set" and request.method == "POST" and request.param("bar") is not None:
            character["actionbar"] = request.param("bar")
            return json_answer({"ok": True})
        return html_answer("Unknown action.")

    # --- protocol scenarios

    def scenario(self, request):
        handler = self.scenarios().get(request.path[len(SCENARIO_PREFIX):])
        if handler is None:
            return Reply(answer(404, [("Content-Type", "text/plain")], b"no such scenario"))
        return handler(request)

    def scenarios(self):
        return {"chunked": self.scenario_chunked, "nolength": self.scenario_nolength, "short": self.scenario_short,
                "length": self.scenario_length, "continue": self.scenario_continue, "status": self.scenario_status,
                "417": self.scenario_expect, "version": self.scenario_version, "badstatus": self.scenario_badstatus,
                "raw": self.scenario_raw, "redirect": self.scenario_redirect, "setcookie": self.scenario_setcookie,
                "drop": self.scenario_drop, "reset": self.scenario_reset, "delay": self.scenario_delay,
                "silent": self.scenario_silent, "endless": self.scenario_endless, "trickle": self.scenario_trickle}

    def scenario_chunked(self, request):
        body = request.body_param("Hello, chunked world!")
        size = max(1, request.int_param("size", 16))
        ext = ";" + request.param("ext") if request.param("ext") else ""
        hex_form = "%X" if request.param("hex") == "upper" else "%x"
        head = raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: %s\r\n\r\n"
                   % request.param("te", "chunked"))
        pieces = [body[i:i + size] for i in range(0, len(body), size)]
        if request.param("cut") == "1":
            first = pieces[0] if pieces else b"x"
            return Reply(head + raw(hex_form % len(first) + ext + "\r\n") + first[:len(first) // 2], close=True)
        chunks = b"".join(raw(hex_form % len(p) + ext + "\r\n") + p + b"\r\n" for p in pieces)
        trailer = request.param("trailer")
        end = raw("0" + ext + "\r\n" + (trailer + "\r\n" if trailer else "") + "\r\n")
        return Reply(head + chunks + end)

    def scenario_nolength(self, request):
        body = request.body_param("Body without length, ended by close.")
        return Reply(answer(200, [("Content-Type", "text/plain")], body, length=False), close=True)

    def scenario_short(self, request):
        body = request.body_param("Shorter than promised.")
        length = len(body) + request.int_param("missing", 10)
        return Reply(answer(200, [("Content-Type", "text/plain"), ("Content-Length", length)], body, length=False),
                     close=True)

    def scenario_length(self, request):
        body = request.body_param("Exactly as long as said.")
        length = request.param("length", str(len(body)))
        return Reply(answer(200, [("Content-Type", "text/plain"), ("Content-Length", length)], body, length=False),
                     close=length != str(len(body)))

    def scenario_continue(self, request):
        code = request.int_param("code", 100)
        interim = raw("HTTP/1.1 %d Continue\r\n\r\n" % code) * request.int_param("count", 1)
        return Reply(interim + plain(request.body_param("Continued.")))

    def scenario_status(self, request):
        code = request.int_param("code", 204)
        reason = request.param("reason", reason_of(code))
        body = request.body_param("Status %d." % code)
        if code // 100 == 1 or code in (204, 205, 304, 305):
            return Reply(answer(code, reason=reason, length=False))
        return Reply(answer(code, [("Content-Type", "text/plain")], body, reason=reason))

    def scenario_expect(self, request):
        if self.rejected_417 < request.int_param("times", 1):
            self.rejected_417 += 1
            return Reply(answer(417))
        self.rejected_417 = 0
        return Reply(plain(request.body_param("Accepted on retry.")))

    def scenario_version(self, request):
        version = request.param("v", "HTTP/1.0")
        return Reply(answer(200, [("Content-Type", "text/plain")], request.body_param("Old version."), version=version),
                     close=True)

    def scenario_badstatus(self, request):
        lines = {"oneword": "HTTP/1.1", "twochar": "HTTP/1.1 20 OK", "unknown": "HTTP/1.1 999 Unknown"}
        line = lines.get(request.param("kind", "oneword"), "HTTP/1.1")
        body = request.body_param("Bad status line.")
        return Reply(raw("%s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (line, len(body))) + body,
                     close=True)

    def scenario_raw(self, request):
        return Reply(raw(request.param("bytes", "")), close=True)

    def scenario_redirect(self, request):
        n, k, code = request.int_param("n", 3), request.int_param("k", 1), request.int_param("code", 302)
        style, host = request.param("style", "relative"), request.param("host")
        if k > n:
            return Reply(plain(raw("redirect chain done after %d steps\nCookie: %s\nHost: %s\n"
                                   % (n, request.header("Cookie") or "", request.header("Host") or ""))))
        query = [("n", n), ("k", k + 1), ("code", code), ("style", style)] + ([("host", host)] if host else [])
        target = "scenario/redirect?" + urllib.parse.urlencode(query)
        if style == "blank":
            target += "&note=a b"
        elif style == "rooted":
            target = "/" + target
        elif style == "absolute":
            authority = "%s:%s" % (host, self.record["local"].rsplit(":", 1)[1]) if host else request.header("Host")
            target = "http://%s/%s" % (authority, target)
        return Reply(answer(code, [("Set-Cookie", "step%d=done%d; path=/" % (k, k)), ("Location", target)]))

    def scenario_setcookie(self, request):
        return Reply(answer(302, [("Set-Cookie", request.param("cookie", "")),
                                  ("Location", request.param("location", "/"))]))

    def scenario_drop(self, request):
        return Reply(drop=True)

    def scenario_reset(self, request):
        # With a zero linger time and no half-close first, the close is an abort.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.aborting = True
        return Reply(drop=True)

    def scenario_delay(self, request):
        time.sleep(request.int_param("ms", 1000) / 1000)
        return Reply(plain(request.body_param("Delayed.")))

    def scenario_silent(self, request):
        if request.param("head") == "1":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\npartial")
        time.sleep(request.int_param("s", 300))
        return Reply(drop=True)

    def scenario_endless(self, request):
        piece = raw(request.param("piece", "x")) or b"x"
        block = piece * max(1, 65536 // len(piece))
        self.send(raw(request.param("head", "")))
        while True:  # until sending fails: the client has gone
            self.send(block)

    def scenario_trickle(self, request):
        self.send(raw(request.param("head", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")))
        while True:  # until sending fails: the client has gone
            time.sleep(request.int_param("ms", 200) / 1000)
            self.send(b"x")


# ---------------------------------------------------------------------------------------------
# Start-up


class Server:
    def __init__(self, hosts, port, tls=None):
        self.game = Game()
        self.recorder = Recorder()
        self.downloads = downloads.Downloads()
        self.tls = tls
        self.listeners = []
        for host in hosts:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((host, port))
            # 64 session entries of the proxy open their ten pooled connections each at once
            listener.listen(4096)
            port = listener.getsockname()[1]
            self.listeners.append(listener)
        self.port = port

    def serve(self):
        for listener in self.listeners:
            threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()

    def accept_loop(self, listener):
        while True:
            sock, peer = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            local = "%s:%d" % sock.getsockname()
            record = self.recorder.accepted(local, "%s:%d" % peer)
            threading.Thread(target=Connection(self, sock, record).run, daemon=True).start()


def watch_parent():
    """Ends the process once standard input closes: the test that started it is gone."""
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="Stand-in game server for quelvane's tests.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", action="append")
    parser.add_argument("--parent-watch", action="store_true")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    server = Server(args.host or ["127.0.0.1"], args.port, tls)
    server.serve()
    print("listening %d" % server.port, flush=True)
    if args.parent_watch:
        watch_parent()
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
