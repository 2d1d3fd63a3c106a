#!/usr/bin/env python3
"""Draws the interface's pictures as "<name>@2x.png" into images/ (plain shapes, our own).

A picture's size in points is its size in pixels. Run again after changing a shape (name prefixes redraw only those):
    python3 ui/resources/make_artwork.py [file_ ...]
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "images")

# Shape tests: each takes (x, y) in pixel units and answers whether the point is inside.
def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def ring(cx, cy, r, w):
    return lambda x, y: (r - w) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1

def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside

def line(x0, y0, x1, y1, w):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy
    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2
    return inside

def draw(size, layers):
    """layers: list of (shape, (r, g, b, a)); later layers paint over earlier ones."""
    w, h = size
    rows = []
    samples = [(i + 0.5) / 3 for i in range(3)]
    for py in range(h):
        row = bytearray([0])
        for px in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in samples:
                for sx in samples:
                    x, y = px + sx, py + sy
                    colour = (0, 0, 0, 0)
                    for shape, c in layers:
                        if shape(x, y):
                            colour = c
                    a = colour[3] / 255.0
                    acc[0] += colour[0] * a
                    acc[1] += colour[1] * a
                    acc[2] += colour[2] * a
                    acc[3] += a
            n = len(samples) ** 2
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [min(255, int(round(acc[i] / acc[3]))) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return w, h, b"".join(rows)

def png(path, image):
    w, h, raw = image
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)

# State colours: normal, hover ("horver", "Hover", "_hover"), disabled, pressed, the white
# "-w" set.
NORMAL = (230, 230, 230, 220)
HOVER = (255, 255, 255, 255)
DISABLED = (140, 140, 140, 110)
PRESSED = (190, 190, 190, 255)
ACCENT = (64, 156, 255, 255)

def state_colour(name):
    if name.endswith("-w"):
        return (255, 255, 255, 255)
    low = name.lower()
    if "disable" in low:
        return DISABLED
    if "hover" in low or "horver" in low:
        return HOVER
    if "pressed" in low:
        return PRESSED
    return NORMAL

# Glyphs on an s x s square; each answers a list of shapes (painted in the given colour).
def g_play(s):
    return [polygon([(s * .3, s * .2), (s * .3, s * .8), (s * .8, s * .5)])]

def g_pause(s):
    return [rect(s * .28, s * .2, s * .42, s * .8), rect(s * .58, s * .2, s * .72, s * .8)]

def g_stop(s):
    return [rect(s * .25, s * .25, s * .75, s * .75)]

def g_previous(s):
    return [rect(s * .2, s * .22, s * .28, s * .78),
            polygon([(s * .8, s * .22), (s * .8, s * .78), (s * .3, s * .5)])]

def g_next(s):
    return [rect(s * .72, s * .22, s * .8, s * .78),
            polygon([(s * .2, s * .22), (s * .2, s * .78), (s * .7, s * .5)])]

def g_back(s):
    return [polygon([(s * .5, s * .25), (s * .5, s * .75), (s * .15, s * .5)]),
            polygon([(s * .85, s * .25), (s * .85, s * .75), (s * .5, s * .5)])]

def g_forward(s):
    return [polygon([(s * .15, s * .25), (s * .15, s * .75), (s * .5, s * .5)]),
            polygon([(s * .5, s * .25), (s * .5, s * .75), (s * .85, s * .5)])]

def g_subtitle(s):
    return [ring(s * .5, s * .5, s * .4, s * .07), rect(s * .3, s * .45, s * .7, s * .53),
            rect(s * .3, s * .6, s * .55, s * .68)]

def g_speaker(s, waves=2, cross=False):
    shapes = [rect(s * .15, s * .38, s * .3, s * .62),
              polygon([(s * .28, s * .38), (s * .5, s * .18), (s * .5, s * .82), (s * .28, s * .62)])]
    if cross:
        shapes += [line(s * .6, s * .38, s * .84, s * .62, s * .07), line(s * .6, s * .62, s * .84, s * .38, s * .07)]
    else:
        for i in range(waves):
            r = s * (.16 + .14 * i)
            shapes.append(lambda x, y, r=r: x > s * .55 and r - s * .05 <= math.hypot(x - s * .5, y - s * .5) <= r)
    return shapes

def g_list(s):
    return [rect(s * .2, s * (.25 + .2 * i), s * .8, s * (.31 + .2 * i)) for i in range(3)]

def g_loop(s):
    return [ring(s * .5, s * .5, s * .32, s * .08), polygon([(s * .72, s * .2), (s * .9, s * .38), (s * .64, s * .42)])]

def g_single(s):
    return g_loop(s) + [rect(s * .46, s * .38, s * .54, s * .62)]

def g_random(s):
    return [line(s * .2, s * .3, s * .75, s * .7, s * .08), line(s * .2, s * .7, s * .75, s * .3, s * .08),
            polygon([(s * .7, s * .2), (s * .88, s * .3), (s * .7, s * .4)]),
            polygon([(s * .7, s * .6), (s * .88, s * .7), (s * .7, s * .8)])]

def g_trash(s):
    return [rect(s * .28, s * .32, s * .72, s * .82), rect(s * .2, s * .22, s * .8, s * .28),
            rect(s * .42, s * .14, s * .58, s * .22)]

def g_clean(s):
    return [line(s * .25, s * .25, s * .75, s * .75, s * .1), line(s * .25, s * .75, s * .75, s * .25, s * .1)]

def g_download(s):
    return [rect(s * .44, s * .15, s * .56, s * .55), polygon([(s * .25, s * .5), (s * .75, s * .5), (s * .5, s * .75)]),
            rect(s * .2, s * .8, s * .8, s * .87)]

def g_arrow_left(s):
    return [polygon([(s * .62, s * .18), (s * .62, s * .82), (s * .28, s * .5)])]

def g_arrow_right(s):
    return [polygon([(s * .38, s * .18), (s * .38, s * .82), (s * .72, s * .5)])]

def g_rotate_left(s):
    return [lambda x, y: x < s * .75 and s * .22 <= math.hypot(x - s * .5, y - s * .55) <= s * .3,
            polygon([(s * .12, s * .5), (s * .36, s * .5), (s * .24, s * .7)])]

def g_rotate_right(s):
    return [lambda x, y: x > s * .25 and s * .22 <= math.hypot(x - s * .5, y - s * .55) <= s * .3,
            polygon([(s * .64, s * .5), (s * .88, s * .5), (s * .76, s * .7)])]

def g_maximise(s):
    return [polygon([(s * .15, s * .15), (s * .45, s * .15), (s * .15, s * .45)]),
            polygon([(s * .85, s * .85), (s * .55, s * .85), (s * .85, s * .55)])]

def g_minimise(s):
    return [polygon([(s * .45, s * .45), (s * .15, s * .45), (s * .45, s * .15)]),
            polygon([(s * .55, s * .55), (s * .85, s * .55), (s * .55, s * .85)])]

def g_note(s):
    return [circle(s * .38, s * .7, s * .12), rect(s * .46, s * .2, s * .52, s * .7),
            polygon([(s * .46, s * .2), (s * .72, s * .3), (s * .72, s * .38), (s * .52, s * .3)])]

def glyph_button(name, glyph, size=32):
    colour = state_colour(name)
    return name, draw((size, size), [(shape, colour) for shape in glyph(size)])

def window_button(name, fill, mark):
    s = 14
    colour = {"normal": fill, "hover": tuple(min(255, c + 25) for c in fill[:3]) + (255,),
              "pressed": tuple(max(0, c - 50) for c in fill[:3]) + (255,)}[name.rsplit("_", 1)[1]]
    layers = [(circle(7, 7, 6.5), colour)]
    if not name.endswith("_normal"):
        layers += [(shape, (60, 30, 20, 200)) for shape in mark(s)]
    return name, draw((s, s), layers)

def m_close(s):
    return [line(4.5, 4.5, 9.5, 9.5, 1.4), line(4.5, 9.5, 9.5, 4.5, 1.4)]

def m_min(s):
    return [rect(3.5, 6.3, 10.5, 7.7)]

def m_zoom(s):
    return [rect(3.5, 6.3, 10.5, 7.7), rect(6.3, 3.5, 7.7, 10.5)]

def m_stop(s):
    return [rect(4.5, 4.5, 9.5, 9.5)]

FILE_KINDS = [("folder", (240, 190, 60, 255)), ("image", (70, 170, 110, 255)), ("music", (230, 90, 120, 255)),
              ("movie", (110, 100, 220, 255)), ("doc", (60, 120, 220, 255)), ("xls", (40, 150, 80, 255)),
              ("ppt", (230, 110, 50, 255)), ("pdf", (210, 60, 60, 255)), ("txt", (130, 130, 140, 255)),
              ("apk", (120, 190, 60, 255)), ("ipa", (80, 80, 90, 255)), ("psd", (40, 90, 170, 255)),
              ("bt", (60, 160, 200, 255)), ("code", (100, 100, 120, 255)), ("archive", (170, 120, 70, 255)),
              ("unknown", (160, 160, 170, 255))]

def file_icon(kind, colour, s):
    """A page with a folded corner (a folder for "folder") and the kind's mark on it."""
    white = (255, 255, 255, 235)
    if kind == "folder":
        return draw((s, s), [(polygon([(s * .08, s * .22), (s * .4, s * .22), (s * .47, s * .3), (s * .92, s * .3),
                                       (s * .92, s * .82), (s * .08, s * .82)]), colour),
                             (rect(s * .08, s * .38, s * .92, s * .82), tuple(min(255, c + 25) for c in colour[:3]) + (255,))])
    layers = [(polygon([(s * .18, s * .06), (s * .62, s * .06), (s * .84, s * .28), (s * .84, s * .94), (s * .18, s * .94)]),
               colour),
              (polygon([(s * .62, s * .06), (s * .84, s * .28), (s * .62, s * .28)]),
               tuple(min(255, c + 70) for c in colour[:3]) + (255,))]
    def inner(glyph):
        # The glyph drawn on a square of half the icon, centred on the page.
        g = s * .46
        ox, oy = s * .28, s * .38
        return [(lambda x, y, sh=sh: sh(x - ox, y - oy), white) for sh in glyph(g)]
    marks = {"image": lambda g: [polygon([(g * .05, g * .9), (g * .4, g * .4), (g * .62, g * .7), (g * .75, g * .55),
                                          (g * .95, g * .9)]), circle(g * .75, g * .25, g * .1)],
             "music": g_note, "movie": g_play, "archive": lambda g: [rect(g * .42, 0, g * .58, g), rect(g * .3, g * .6, g * .7, g * .9)],
             "code": lambda g: [line(g * .35, g * .2, g * .1, g * .5, g * .08), line(g * .1, g * .5, g * .35, g * .8, g * .08),
                                line(g * .65, g * .2, g * .9, g * .5, g * .08), line(g * .9, g * .5, g * .65, g * .8, g * .08)],
             "unknown": lambda g: [ring(g * .5, g * .35, g * .25, g * .08), rect(g * .46, g * .55, g * .54, g * .72),
                                   circle(g * .5, g * .88, g * .06)]}
    glyph = marks.get(kind, lambda g: [rect(g * .1, g * (.15 + .22 * i), g * (.9 if i % 2 == 0 else .7), g * (.25 + .22 * i))
                                       for i in range(4)])
    return draw((s, s), layers + inner(glyph))

def pictures():
    out = []
    # Video player bars and the play button's sets.
    for prefix, glyph in [("play", g_play), ("pause", g_pause), ("playBack", g_back),
                          ("playForword", g_forward), ("zm", g_subtitle)]:
        for state in ("Default", "Hover"):
            name = prefix + state
            if prefix == "pause" and state == "Default":
                name = "pauseDetault"
            out.append(glyph_button(name, glyph, 36))
    out.append(("playOverlogo", draw((120, 120), [(circle(60, 60, 56), (0, 0, 0, 120)),
                                                  (ring(60, 60, 56, 5), (255, 255, 255, 230)),
                                                  (polygon([(47, 35), (47, 85), (88, 60)]), (255, 255, 255, 230))])))
    out.append(("yl", draw((20, 20), [(s, NORMAL) for s in g_speaker(20, 2)])))
    out.append(("yld", draw((20, 20), [(s, NORMAL) for s in g_speaker(20, 1)])))
    # Window buttons of the media windows.
    for kind, fill, mark in [("close", (255, 95, 87, 255), m_close), ("min", (254, 188, 46, 255), m_min),
                             ("zoom", (40, 200, 64, 255), m_zoom), ("stop", (150, 150, 150, 255), m_stop)]:
        for state in ("normal", "hover", "pressed"):
            out.append(window_button("btn_%s_%s" % (kind, state), fill, mark))
    # Subtitle panel check boxes.
    out.append(("checkbox_normal", draw((18, 18), [(ring(9, 9, 8, 1.5), NORMAL)])))
    out.append(("checkbox_s_checked_normal", draw((18, 18), [(circle(9, 9, 8), ACCENT),
                                                             (line(5, 9.5, 8, 12.5, 2), HOVER),
                                                             (line(8, 12.5, 13, 6, 2), HOVER)])))
    # The play-type and music-button sets of the player buttons.
    for prefix, glyph in [("xh", g_loop), ("dq", g_single), ("sj", g_random), ("pre", g_previous), ("next", g_next)]:
        out.append(glyph_button(prefix, glyph, 32))
        out.append(glyph_button(prefix + "-w", glyph, 32))
    # Music window.
    for prefix, glyph, size in [("music_next", g_next, 32), ("music_previous", g_previous, 32),
                                ("music_start", g_play, 44), ("music_stop", g_pause, 44),
                                ("music_play_list", g_list, 28), ("music_list_mode", g_loop, 28),
                                ("music_random_mode", g_random, 28), ("music_single_mode", g_single, 28),
                                ("music_volume", lambda s: g_speaker(s, 2), 28),
                                ("music_zero_volume", lambda s: g_speaker(s, 0, True), 28)]:
        for state in ("normal", "horver", "disable"):
            out.append(glyph_button("%s_%s" % (prefix, state), glyph, size))
    for prefix, glyph in [("music_list_start", g_play), ("music_list_stop", g_pause),
                          ("music_list_delete", g_trash), ("music_list_clean", g_clean)]:
        for state in ("normal", "horver"):
            out.append(glyph_button("%s_%s" % (prefix, state), glyph, 20))
    out.append(("music_list_defalut_icon", draw((40, 40), [(rect(0, 0, 40, 40), (70, 70, 80, 255))]
                                                + [(s, (200, 200, 210, 255)) for s in g_note(40)])))
    out.append(("music_default_cover", draw((300, 300), [(circle(150, 150, 150), (52, 52, 60, 255))]
                                            + [(s, (210, 210, 220, 255)) for s in
                                               [lambda x, y, sh=sh: sh(x - 75, y - 75) for sh in g_note(150)]])))
    out.append(("music_cover_backImage", draw((408, 408), [(circle(204, 204, 204), (20, 20, 22, 255)),
                                                          (ring(204, 204, 190, 2), (60, 60, 64, 255)),
                                                          (ring(204, 204, 170, 2), (60, 60, 64, 255)),
                                                          (ring(204, 204, 160, 10), (35, 35, 38, 255))])))
    out.append(("music_cover_forgroundImage", draw((698, 698), [(ring(349, 349, 349, 18), (255, 255, 255, 40))])))
    out.append(("music_switch_axis", draw((120, 120), [(circle(60, 60, 40), (200, 200, 205, 255)),
                                                       (circle(60, 60, 18), (120, 120, 128, 255))])))
    out.append(("music_switch_swingArm", draw((155, 250), [(line(98, 20, 98, 180, 10), (210, 210, 215, 255)),
                                                           (line(98, 180, 60, 235, 10), (210, 210, 215, 255)),
                                                           (rect(42, 220, 78, 248), (150, 150, 158, 255))])))
    # Photo window.
    for prefix, glyph in [("picview_delete", g_trash), ("picview_download", g_download),
                          ("picview_left", g_rotate_left), ("picview_right", g_rotate_right),
                          ("picview_previous", g_arrow_left), ("picview_next", g_arrow_right)]:
        for suffix in ("", "_hover", "_disabled"):
            out.append(glyph_button(prefix + suffix, glyph, 32))
    for prefix, glyph in [("picview_maxsize", g_maximise), ("picview_minisize", g_minimise)]:
        for suffix in ("", "_hover"):
            out.append(glyph_button(prefix + suffix, glyph, 32))
    out.append(("loading_image_fali", draw((160, 120), [(rect(20, 15, 140, 105), (90, 90, 96, 255)),
                                                        (rect(26, 21, 134, 99), (50, 50, 54, 255)),
                                                        (polygon([(30, 95), (70, 50), (95, 80), (110, 65), (130, 95)]),
                                                         (120, 120, 128, 255)),
                                                        (circle(108, 40, 9), (120, 120, 128, 255)),
                                                        (line(40, 30, 120, 90, 5), (230, 80, 70, 255))])))
    # File-type icons of the page and the facade: "file_<kind>" and the "_big" covers that
    # stand in for a thumbnail.
    for kind, colour in FILE_KINDS:
        out.append(("file_" + kind, file_icon(kind, colour, 48)))
        out.append(("file_%s_big" % kind, file_icon(kind, colour, 240)))
    return out

def main():
    os.makedirs(OUT, exist_ok=True)
    only = set(sys.argv[1:])
    for name, image in pictures():
        if only and not any(name.startswith(prefix) for prefix in only):
            continue
        png(os.path.join(OUT, name + "@2x.png"), image)

if __name__ == "__main__":
    main()
