r"""The download sources of the game data update, for the stand-in game server.

Paths (any method): /downloads/SOURCE/PATH serves the file SOURCE/PATH.  The sources stand for
the hosts the proxy's settings name, so a test sets them to the stand-in's base URL and:
    QUELVANE_DATA_MIRROR       BASE + "downloads/mirror"       the maker's download site
    QUELVANE_DATA_REPO         BASE + "downloads/repo"         the other program's repository
    QUELVANE_DATA_SOURCE_FILE  BASE + "downloads/source/KoLmafia.java"
    QUELVANE_USERSCRIPT_SITE   BASE + "downloads/userscripts"  the user-script site
    QUELVANE_FAXBOT_SITE       BASE + "downloads/faxbot"       the fax bot's site
Every source serves, from the start, a small valid copy of each file the update downloads (the
same text on the mirror and at the fallback), and the mirror's "quelvane/latest-version" holds
"v2.22\n".  A file that is not there answers 404.

Each source has a mode:
    ok        the file, 200, with Content-Length
    404       a 404 answer with an HTML error page, whatever the file
    refused   the connection is reset without an answer (as near to a refused connection as a
              listening server comes; a closed port refuses for real)
    silent    nothing for 300 seconds, then the close
    huge      a 200 answer promising 100 MiB, all of it sent unless the reader gives up first
    hold      the request waits until the source's mode changes, then is served in that mode

Control path (never journaled)
    GET|POST /_standin/downloads   POST a JSON object {"modes": {SOURCE: MODE or null},
                                   "files": {"SOURCE/PATH": TEXT or null}}: null puts the
                                   mode back to ok, or removes the file; texts hold one
                                   character per byte.  Answered, like GET, with {"modes",
                                   "files" (the names), "served" (the download requests so far,
                                   never reset)}.
"""

import socket
import struct
import threading
import time

PREFIX = "/downloads/"
MODES = ("ok", "404", "refused", "silent", "huge", "hold")

ITEMDESCS = (
    "4\n"
    "# Item descriptions: id, description id, image, name, type\n"
    "\n"
    "1\t869278937\tclub.gif\tseal-clubbing club\tweapon\n"
    "25\t123456789\tblueprint.gif\tOrcish Frat House blueprints\titem\n"
    "316\t203041888\tburrito.gif\tinsanely spicy bean burrito\tfood\n"
    "1418\t977320461\tvida.gif\tagua de vida\tspleen\n"
)
FULLNESS = (
    "2\n"
    "# Food: name, fullness, level\n"
    "Insanely Spicy Bean Burrito\t3\t4\n"
)
SPLEENHIT = (
    "2\n"
    "# Spleen items: name, spleen, level\n"
    "agua de vida\t4\t4\n"
)
CONCOCTIONS = (
    "3\n"
    "# Concoctions: result, kind, ingredients\n"
    "Tequila Sunrise\tACOCK\tbottle of tequila\tbottle of orange juice\n"
    "bottle of gin\tMSTILL\tbottle of gin\n"
    "sword\tSMITH\thilt\tblade\n"
)
KOLMAFIA_JAVA = (
    "package net.sourceforge.kolmafia;\n"
    "public class KoLmafia {\n"
    "\tpublic static final Object[][] ENCOUNTERS = {\n"
    "\t\t{ \"All The Rave\", SEMIRARE },\n"
    "\t\t{ \"Bad Medicine is What You'll Get\", SEMIRARE },\n"
    "\t\t{ \"Lord Spookyraven\", BOSS },\n"
    "\t};\n"
    "}\n"
)
CHOICES_USER_JS = (
    "// ==UserScript==\n"
    "var advOptions = {\n"
    "\t2:[\"Denim Axes Examined\",\"gain a rubber axe\",\"skip it\"],\n"
    "\t17:[\"A Sound Waits\",\"gain meat\"],\n"
    "};\n"
)
PULVERIZE_USER_JS = (
    "// ==UserScript==\n"
    "var worthless = new Array({\n"
    "\t1:1, 316:1,\n"
    "});\n"
    "var groupList = new Array({\n"
    "\t25:[1,2], 1418:[2],\n"
    "});\n"
    "var groupNames = [\"Twinkly\", \"Hot\", \"Worthless\"];\n"
)
FAXBOT_XML = (
    "<?xml version=\"1.0\"?>\n"
    "<faxbot>\n"
    "<monsterlist>\n"
    "<monsterdata>\n"
    "<name>Blooper</name>\n"
    "<actual_name>blooper</actual_name>\n"
    "<command>blooper</command>\n"
    "<category>Underwater</category>\n"
    "</monsterdata>\n"
    "<monsterdata>\n"
    "<name>Knob Goblin Elite Guard Captain</name>\n"
    "<actual_name>Knob Goblin Elite Guard Captain</actual_name>\n"
    "<command>kgeguardcaptain</command>\n"
    "<category>Goblins</category>\n"
    "</monsterdata>\n"
    "</monsterlist>\n"
    "</faxbot>\n"
)


def default_files():
    files = {"mirror/quelvane/latest-version": "v2.22\n", "source/KoLmafia.java": KOLMAFIA_JAVA,
             "userscripts/scripts/source/68727.user.js": CHOICES_USER_JS,
             "userscripts/scripts/source/67792.user.js": PULVERIZE_USER_JS, "faxbot/faxbot/faxbot.xml": FAXBOT_XML}
    for name, content in (("itemdescs.txt", ITEMDESCS), ("fullness.txt", FULLNESS), ("spleenhit.txt", SPLEENHIT),
                          ("concoctions.txt", CONCOCTIONS)):
        files["repo/svnroot/kolmafia/src/data/" + name] = content
    mirrored = {"KoLmafia.java": KOLMAFIA_JAVA, "68727.user.js": CHOICES_USER_JS,
                "67792.user.js": PULVERIZE_USER_JS, "faxbot.xml": FAXBOT_XML, "itemdescs.txt": ITEMDESCS,
                "fullness.txt": FULLNESS, "spleenhit.txt": SPLEENHIT, "concoctions.txt": CONCOCTIONS}
    for name, content in mirrored.items():
        files["mirror/quelvane/files/data-mirror/" + name] = content
    return files


def head(code, reason, length, content_type="text/plain"):
    return ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (code, reason, content_type, length)).encode("latin-1")


ERROR_PAGE = b"<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>"


class Downloads:
    def __init__(self):
        self.changed = threading.Condition()
        self.modes = {}
        self.files = default_files()
        self.served = 0

    def serve(self, request, connection):
        """(bytes, close, drop) for the game server's Reply."""
        name = request.path[len(PREFIX):]
        source = name.partition("/")[0]
        with self.changed:
            self.served += 1
            self.changed.wait_for(lambda: self.modes.get(source) != "hold")
            mode = self.modes.get(source, "ok")
            content = self.files.get(name)
        if mode == "404" or (mode == "ok" and content is None):
            return head(404, "Not Found", len(ERROR_PAGE), "text/html") + ERROR_PAGE, False, False
        if mode == "ok":
            body = content.encode("latin-1")
            return head(200, "OK", len(body)) + body, False, False
        if mode == "refused":
            connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.sock.close()
        elif mode == "silent":
            time.sleep(300)
        elif mode == "huge":
            self.send_huge(connection)
        return b"", True, True

    @staticmethod
    def send_huge(connection):
        piece = b"x" * (1 << 20)
        try:
            connection.send(head(200, "OK", 100 * len(piece)))
            for _ in range(100):
                connection.send(piece)
        except OSError:
            pass  # the reader gave up, as it should

    def control(self, method, body):
        with self.changed:
            if method == "POST":
                for source, mode in body.get("modes", {}).items():
                    if mode is None:
                        self.modes.pop(source, None)
                    elif mode in MODES:
                        self.modes[source] = mode
                    else:
                        raise ValueError("no download mode %r" % mode)
                for name, content in body.get("files", {}).items():
                    if content is None:
                        self.files.pop(name, None)
                    else:
                        self.files[name] = content
                self.changed.notify_all()
            return {"modes": dict(self.modes), "files": sorted(self.files), "served": self.served}
