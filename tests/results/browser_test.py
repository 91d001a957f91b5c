#!/usr/bin/python3
"""The results pages in a real browser: kestrun-results on 127.0.0.1 with a few hundred generated
runs, plus one whole run that the program (built for this service) uploads, its verbose report
checked against the layout; headless Chromium, driven through Selenium, follows the links the
program printed and checks the rendered pages.

usage: browser_test.py --service KESTRUN_RESULTS --populate RESULTS_BENCH --port PORT
                       [--prefix /PATH] --screenshots DIR -- CLIENT...

CLIENT runs kestrun built for http://127.0.0.1:PORT[/PATH]. Every page is seen 1024 and 800 pixels
wide (the width of many of the benchmarked machines' own screens), and may not scroll sideways at
either; a screenshot of each (1024x768, and NAME-800.png at 800x600) is written to DIR. Runs under
/usr/bin/python3, which imports Debian's python3-selenium.
"""
import argparse
import http.client
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "run",
                                "scripts"))
from check_transcript import layout_problems  # noqa: E402
from service_support import ROW_IDS, Database, Service  # noqa: E402

# What the verbose run prints after its table when it uploads.
UPLOADED = [r"  Results uploaded \(HTTP 201\)\.", r"  View your result: \S+",
            r"  Claim code: [0-9a-f]{32}", r"  Claim your result: \S+"]

GENERATED_RUNS = 300
# A generated run of a 1.1 GHz G4 (results_bench populate's 21st), the headline figures' reference.
REFERENCE_RUN = 21

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--window-size=1024,900"]

# Every figure row of a page's table (or every chart): its keys and what the browser shows.
FIGURE_ROWS = """
var selector = arguments[0];
return Array.from(document.querySelectorAll(selector)).map(function (row) {
  return {suite: row.getAttribute('data-suite'), threads: row.getAttribute('data-threads'),
          test: row.getAttribute('data-test'), text: row.textContent,
          values: Array.from(row.querySelectorAll('.value')).map(function (v) {
            return v.textContent.trim(); }),
          factors: Array.from(row.querySelectorAll('.factor')).map(function (f) {
            return {text: f.textContent.trim(), speed: f.getAttribute('data-speed'),
                    tone: f.className}; }),
          units: Array.from(row.querySelectorAll('.unit')).map(function (v) {
            return v.textContent.trim(); })};
});
"""

# Every chart with the rendered box of each of its bars or marks.
CHARTS = """
var selector = arguments[0];
return Array.from(document.querySelectorAll('svg.chart')).map(function (chart) {
  return {suite: chart.getAttribute('data-suite'), threads: chart.getAttribute('data-threads'),
          test: chart.getAttribute('data-test'), runs: chart.getAttribute('data-runs'),
          drawn: chart.getAttribute('data-drawn'),
          scale: chart.getAttribute('data-scale'),
          left: chart.getBoundingClientRect().left,
          strokes: Array.from(chart.querySelectorAll('path.marks')).map(function (p) {
            return p.getAttribute('d'); }).join(''),
          marks: Array.from(chart.querySelectorAll(selector)).map(function (m) {
            var box = m.getBoundingClientRect();
            return {run: m.getAttribute('data-run'), value: m.getAttribute('data-value'),
                    speed: m.getAttribute('data-speed'), width: box.width,
                    centre: box.x + box.width / 2};
          }),
          ticks: Array.from(chart.querySelectorAll('line.tick')).map(function (t) {
            var box = t.getBoundingClientRect();
            return {value: t.getAttribute('data-value'), centre: box.x + box.width / 2};
          }),
          labels: Array.from(chart.querySelectorAll('text.tick-label')).map(function (t) {
            return t.textContent; })};
});
"""

# How far the page reaches beyond the window sideways (0: it does not scroll).
OVERFLOW = """
return document.documentElement.scrollWidth - document.documentElement.clientWidth;
"""

# Every SVG text whose box reaches outside its SVG's: the text and how far it sticks out.
SVG_TEXT_OUTSIDE = """
var out = [];
document.querySelectorAll('svg').forEach(function (svg) {
  var b = svg.getBoundingClientRect();
  svg.querySelectorAll('text').forEach(function (t) {
    var r = t.getBoundingClientRect();
    var beyond = Math.max(b.left - r.left, r.right - b.right, b.top - r.top, r.bottom - b.bottom);
    if (beyond > 0.5)
      out.push(t.textContent + ' (' + beyond.toFixed(1) + ' px)');
  });
});
return out;
"""

# What a comparison shows of each run, and what sticks out of its box. Every element of the
# content (outside SVG) lies within its parent sideways and shows all of its content; the labels
# of the runs as the table of runs, the figures' column heads, the legend and each chart's bars
# give them; the units and dates as laid out.
COMPARISON = """
var view = document.documentElement.clientWidth;
var wider = [];
function name(e) {
  var c = typeof e.className == 'string' ? e.className.split(' ')[0] : '';
  return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (c ? '.' + c : '');
}
document.querySelectorAll('#content *').forEach(function (e) {
  if (e.closest('svg') && e.tagName.toLowerCase() != 'svg') return;
  var r = e.getBoundingClientRect(), p = e.parentElement.getBoundingClientRect();
  if (r.width > 0 && (r.left < p.left - 1 || r.right > p.right + 1 || r.right > view))
    wider.push(name(e) + ' ' + Math.round(r.left) + '-' + Math.round(r.right) + ' in ' +
               Math.round(p.left) + '-' + Math.round(p.right));
  else if (e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1)
    wider.push(name(e) + ' shows ' + e.clientWidth + ' of ' + e.scrollWidth + ' px');
});
function text(e) { return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null; }
function label(e) { return text(e.querySelector('.label') || e); }
return {
  wider: wider.slice(0, 10),
  runs: Array.from(document.querySelectorAll('table#runs tr.run')).map(function (r) {
    return {run: r.getAttribute('data-run'), label: label(r)}; }),
  heads: Array.from(document.querySelectorAll('table#compare th.run')).map(function (h) {
    var r = h.getBoundingClientRect();
    return {run: h.getAttribute('data-run'), label: label(h), width: r.width}; }),
  legend: Array.from(document.querySelectorAll('#legend li')).map(text),
  bars: Array.from(document.querySelectorAll('svg.chart')).map(function (c) {
    return Array.from(c.querySelectorAll('text.label')).map(text); }),
  units: Array.from(document.querySelectorAll('table#compare tr.figure .unit')).map(function (u) {
    var r = u.getBoundingClientRect();
    return {text: text(u), shown: r.width > 0 && r.right <= view}; }),
  dates: Array.from(document.querySelectorAll('.date')).map(function (d) {
    return d.getClientRects().length; }),
  cut: document.body.textContent.indexOf('\u2026') >= 0
};
"""

# The page's stylesheets and whether their rules could be read (a blocked sheet has none).
STYLES = """
return Array.from(document.styleSheets).map(function (s) {
  return {href: s.href, rules: s.cssRules.length}; });
"""


def printed_run(out):
    """The processor and the 44 figures of the program's verbose output:
    {(suite, threads, test): (text, unit)}."""
    cpu = re.search(r"^  CPU:       (.*)$", out, re.M).group(1)
    figures, suite, row = {}, None, 0
    for line in out.splitlines():
        if line.startswith("  RAW score suite") or line.startswith("  REAL score suite"):
            suite, row = line.split()[0].lower(), 0
            continue
        m = re.match(r"^ +1-core: (\S+) (.+?)   \d+-core: (\S+) (.+)$", line)
        if m and suite and row < len(ROW_IDS):
            figures[(suite, "one", ROW_IDS[row])] = (m.group(1), m.group(2))
            figures[(suite, "all", ROW_IDS[row])] = (m.group(3), m.group(4))
            row += 1
    return cpu, figures


class Browser:
    """Chromium with a fresh profile; `problems` gathers what any check found."""

    def __init__(self, folder, screenshots, problems):
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(folder, "profile")]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=ChromeService("/usr/bin/chromedriver"),
                                       options=options)
        self.driver.set_page_load_timeout(60)
        self.screenshots = screenshots
        self.problems = problems
        # (page, url, screenshot, check) of every page checked, to see again narrower
        self.seen = []
        self.size(1024, 768)

    def size(self, width, height):
        """A page this size whatever the window around it takes (the screenshots' size)."""
        self.width = width
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1,
                                     "mobile": False})

    def check(self, condition, what):
        if not condition:
            self.problems.append(what)
        return condition

    def console(self, page):
        """Console errors, blocked resources and policy violations since the last call."""
        for entry in self.driver.get_log("browser"):
            message = entry.get("message", "")
            if entry.get("level") == "SEVERE" or "Content Security Policy" in message or \
                    "Refused to" in message:
                self.problems.append("%s: browser log: %s %s" %
                                     (page, entry.get("level"), message))

    def loaded(self, page, screenshot=None, check=None):
        """Checks that every page shares: its stylesheet applied, nothing in the console, no
        scrolling sideways, every SVG text inside its SVG; then `check(self, page)` of this page,
        and the screenshot."""
        sheets = self.driver.execute_script(STYLES)
        self.check(any(s["href"] and s["href"].endswith("/static/style.css") and s["rules"] > 0
                       for s in sheets), "%s: the stylesheet is missing or empty: %s" %
                   (page, sheets))
        self.console(page)
        overflow = self.driver.execute_script(OVERFLOW)
        self.check(overflow <= 0, "%s: %d pixels wider than a %d pixel window" %
                   (page, overflow, self.width))
        outside = self.driver.execute_script(SVG_TEXT_OUTSIDE)
        self.check(not outside, "%s: %d SVG texts outside their SVG, such as %s" %
                   (page, len(outside), outside[:5]))
        if check:
            check(self, page)
        if self.width == 1024:
            self.seen.append((page, self.driver.current_url, screenshot, check))
        if screenshot:
            self.driver.save_screenshot(os.path.join(self.screenshots, screenshot))

    def open(self, url, page, screenshot=None, check=None):
        self.driver.get(url)
        self.loaded(page, screenshot, check)

    def text(self, selector):
        found = self.driver.find_elements(By.CSS_SELECTOR, selector)
        return found[0].text.strip() if found else None

    def quit(self):
        self.driver.quit()


def check_run_page(b, rid, cpu, figures, name=None, note=None):
    """The uploaded run: the only one of its processor, made without the background check."""
    page = "run page %d" % rid
    b.check(b.text("#cpu") == cpu, "%s: #cpu is %r, not %r" % (page, b.text("#cpu"), cpu))
    state = b.driver.find_elements(By.CSS_SELECTOR, "#state")
    b.check(state and "state-verified" in state[0].get_attribute("class").split() and
            state[0].text.startswith("Verified: the work of every row was recomputed and "
                                     "matches"),
            "%s: not shown verified: %s" % (page, state and state[0].get_attribute("outerHTML")))
    # A lone run: no bar, no percentile, and the reason why.
    lone = b.text("#standing") or ""
    b.check(lone.startswith("Only run of this processor so far") and
            not b.driver.find_elements(By.CSS_SELECTOR, "td.percentile, svg.versus-median"),
            "%s: a lone run shows a percentile or a bar (%r)" % (page, lone))
    background = b.text("table#background") or ""
    b.check("not checked" in background and "-1" not in background,
            "%s: the background check reads %r" % (page, background))
    indexes = b.driver.find_elements(By.CSS_SELECTOR, "table#headline td.index")
    b.check(len(indexes) == 4 and all(i.text.startswith("×") for i in indexes),
            "%s: headline figures %s" % (page, [i.text for i in indexes]))
    rows = b.driver.execute_script(FIGURE_ROWS, "table#figures tr.figure")
    b.check(len(rows) == 44, "%s: %d figure rows" % (page, len(rows)))
    shown = {(r["suite"], r["threads"], r["test"]): (r["values"], r["units"]) for r in rows}
    for key, (value, unit) in figures.items():
        b.check(shown.get(key) == ([value], [unit]),
                "%s: %s shows %s, the program printed %s %s" % (page, key, shown.get(key), value,
                                                               unit))
    compare_links(b, page, rid)
    b.check(b.text("#display-name") == name,
            "%s: display name %r, not %r" % (page, b.text("#display-name"), name))
    b.check(b.text("#note") == note, "%s: note %r, not %r" % (page, b.text("#note"), note))


def compare_links(b, page, rid):
    """The page's links to comparisons (with runs of similar machines, so there may be none),
    each with this run first."""
    links = [a.get_attribute("href") for a in
             b.driver.find_elements(By.CSS_SELECTOR, "a#compare-link, a.compare-link")]
    b.check(all(re.search(r"/compare\?ids=%d(,|%%2C)" % rid, h) for h in links),
            "%s: compare links %s" % (page, links))
    return links


def check_factors(b, rows, compared):
    """Each run's factor against the first, from the figures the twin gives: how much faster
    (latency: shorter) or slower, in three significant digits, in its word and its colour.
    Returns how many Memory Latency pairs read slower for the larger time, and how many should:
    those whose times differ by more than the 0.5 % that reads "the same" (a pair too near that
    edge to tell counts in neither)."""
    latency_slower = latency_expected = 0
    for r in rows:
        key = "%s/%s/%s" % (r["suite"], r["threads"], r["test"])
        values = [run["figures"][r["suite"]][r["test"]][r["threads"]] for run in compared]
        if not b.check(len(r["factors"]) == len(values) - 1,
                       "compare: %s: factors %s" % (key, r["factors"])):
            continue
        for value, factor in zip(values[1:], r["factors"]):
            latency = r["test"] == "memory_latency"
            ratio = values[0] / value if latency else value / values[0]
            clear = max(ratio, 1 / ratio) > 1.0051
            latency_expected += latency and value > values[0] and clear
            where = "compare: %s: %s against %s reads %r" % (key, value, values[0], factor["text"])
            b.check(abs(float(factor["speed"]) - ratio) <= 1e-9 * ratio, where + " (data-speed)")
            if factor["text"] == "the same":
                b.check(abs(ratio - 1) < 0.005 and "same" in factor["tone"], where)
                continue
            m = re.match(r"^([<>]?)×([0-9.]+) (faster|slower)$", factor["text"])
            if not b.check(m, where):
                continue
            said = ratio if ratio >= 1 else 1 / ratio
            b.check(m.group(3) == ("faster" if ratio > 1 else "slower") and
                    ("better" if ratio > 1 else "worse") in factor["tone"].split(), where)
            b.check((m.group(1) == ">" and said > 1e4) or
                    abs(float(m.group(2)) - said) <= 0.005 * said, where + " (the factor)")
            latency_slower += latency and value > values[0] and clear and m.group(3) == "slower"
    return latency_slower, latency_expected


def check_bars(b, page, charts, ids):
    """One bar per run and chart, in the order asked, whose rendered widths are the figures
    times one scale per chart."""
    b.check(len(charts) == 44, "%s: %d charts" % (page, len(charts)))
    for chart in charts:
        where = "%s: chart %s/%s/%s" % (page, chart["suite"], chart["threads"], chart["test"])
        bars = chart["marks"]
        if not b.check([m["run"] for m in bars] == [str(i) for i in ids],
                       "%s: bars for runs %s" % (where, [m["run"] for m in bars])):
            continue
        # A longer bar is faster: the latency's bars go by the inverse of the time.
        values = [float(m["value"]) for m in bars]
        speeds = [1 / v if chart["test"] == "memory_latency" else v for v in values]
        b.check(all(abs(float(m["speed"]) - v) <= 1e-9 * v for m, v in zip(bars, speeds)),
                "%s: speeds %s of the figures %s" % (where, [m["speed"] for m in bars], values))
        widths = [m["width"] for m in bars]
        scale = max(widths) / max(speeds)
        b.check(all(abs(w - v * scale) <= max(1.0, 0.01 * w) for v, w in zip(speeds, widths)),
                "%s: widths %s are not proportional to %s" % (where, widths, speeds))


def check_strip(b, page, charts, figures):
    """Every run (all of them, fewer than 200) marked where the labelled axis puts its figure,
    nothing else marked, and faster to the right. `figures`: {(suite, threads, test): the
    figure of each run}."""
    b.check(len(charts) == 44, "%s: %d charts" % (page, len(charts)))
    for chart in charts:
        where = "%s: chart %s/%s/%s" % (page, chart["suite"], chart["threads"], chart["test"])
        values = figures[(chart["suite"], chart["threads"], chart["test"])]
        b.check(chart["runs"] == str(len(values)) and chart["drawn"] == str(len(values)),
                "%s: data-runs %s, data-drawn %s, %d runs stored" %
                (where, chart["runs"], chart["drawn"], len(values)))
        at = axis_of(b, where, chart)
        if not at:
            continue
        # The marks are strokes of one path, at most one a pixel column.
        strokes = [chart["left"] + float(x) for x in re.findall(r"M([0-9.]+) ", chart["strokes"])]
        off = [(v, round(at(v), 1)) for v in values if all(abs(at(v) - x) > 1.0 for x in strokes)]
        stray = [x for x in strokes if all(abs(at(v) - x) > 1.0 for v in values)]
        b.check(not off and not stray, "%s: runs unmarked on the labelled axis (value, where) %s, "
                "marks of no run at %s" % (where, off, stray))
        latency = chart["test"] == "memory_latency"
        faster, slower = (min(values), max(values)) if latency else (max(values), min(values))
        b.check(faster == slower or at(faster) > at(slower),
                "%s: the faster run is not right of the slower: %s" % (where, chart["ticks"]))


def axis_of(b, where, chart):
    """Where the chart's labelled ticks put a value on the screen, once they are checked to lie
    evenly on one axis, linear or logarithmic as the chart says (None if they do not)."""
    ticks = chart["ticks"]
    if not b.check(len(ticks) >= 2 and len(chart["labels"]) == len(ticks),
                   "%s: %d ticks, labels %s" % (where, len(ticks), chart["labels"])):
        return None
    scale = (lambda v: math.log(v)) if chart["scale"] == "log" else (lambda v: v)
    first, last = ticks[0], ticks[-1]
    per_unit = (last["centre"] - first["centre"]) / (scale(float(last["value"])) -
                                                      scale(float(first["value"])))

    def at(value):
        return first["centre"] + (scale(value) - scale(float(first["value"]))) * per_unit
    if not b.check(all(abs(at(float(t["value"])) - t["centre"]) <= 1.0 for t in ticks),
                   "%s: the ticks are not evenly on one %s axis: %s" %
                   (where, chart["scale"], ticks)):
        return None
    return at


def claim_generated(service, serial, name):
    """Names the generated run `serial` (whose claim code is the serial in 32 hex digits) through
    its claim form; returns the run's id."""
    code = "%032x" % serial
    form = service.request("GET", "/claim/" + code)[1].decode()
    token = re.search(r'name="token" value="([^"]+)"', form).group(1)
    body = urllib.parse.urlencode({"display_name": name, "note": "", "token": token})
    c = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
    c.request("POST", service.prefix + "/claim/" + code, body=body,
              headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    c.close()
    if r.status != 303:
        raise RuntimeError("claim of generated run %d answered %d" % (serial, r.status))
    return int(r.getheader("Location").rsplit("/", 1)[1])


def check_comparison(b, page, ids, names):
    """A comparison of runs whose names differ only at their end, and of two that differ in
    nothing but their number: each run's whole label, told apart from the others, in the table
    of runs, the figures' column heads, the legend and every chart's bars; every unit shown, no
    date broken over two lines, nothing cut short or wider than its box."""
    seen = b.driver.execute_script(COMPARISON)
    b.check(not seen["wider"], "%s: wider than their box: %s" % (page, seen["wider"]))
    b.check(not seen["cut"], "%s: a text cut short with an ellipsis" % page)
    listed = [int(r["run"]) for r in seen["runs"]]
    if not b.check(listed == ids, "%s: the table of runs lists %s, not %s" % (page, listed, ids)):
        return
    labels = [r["label"] for r in seen["runs"]]
    b.check(len(set(labels)) == len(ids), "%s: runs that read the same: %s" % (page, labels))
    for rid, label in zip(ids, labels):
        b.check(label.startswith(names[rid] + " \u2014 ") if rid in names else
                label.endswith("(run %d)" % rid), "%s: run %d labelled %r" % (page, rid, label))
    heads = seen["heads"]
    b.check([int(h["run"]) for h in heads] == ids and all(h["width"] > 0 for h in heads) and
            [h["label"] for h in heads] == labels,
            "%s: the figures' columns are headed %s" % (page, heads))
    b.check(seen["legend"] == ["Run %d: %s" % (rid, label) for rid, label in zip(ids, labels)],
            "%s: the legend reads %s" % (page, seen["legend"]))
    wrong = [bars for bars in seen["bars"] if bars != labels]
    b.check(len(seen["bars"]) == 44 and not wrong,
            "%s: %d charts, bars labelled %s" % (page, len(seen["bars"]), wrong[:1]))
    units = seen["units"]
    b.check(len(units) == 44 and all(u["text"] and u["shown"] for u in units),
            "%s: units %s" % (page, [u for u in units if not (u["text"] and u["shown"])][:3]))
    b.check(seen["dates"] and all(lines == 1 for lines in seen["dates"]),
            "%s: dates over %s lines" % (page, seen["dates"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--populate", required=True, help="results_bench, which can populate")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("client", nargs="+")
    args = parser.parse_args()

    folder = tempfile.mkdtemp()
    os.makedirs(args.screenshots, exist_ok=True)
    base = "http://127.0.0.1:%d%s" % (args.port, args.prefix)
    db = Database(folder)
    subprocess.run([args.populate, "populate", db.location, str(GENERATED_RUNS)], check=True,
                   stderr=subprocess.DEVNULL)
    service = Service(args.service, db, "--public-url", base, "--workers", "2",
                      "--reference-run", str(REFERENCE_RUN), port=args.port, prefix=args.prefix)
    browser, problems = None, []
    try:
        # Generated runs to compare: six of one model named alike up to their last word, and
        # two unnamed whose model, processor and clock are the same (serials 0 and 60).
        named = {}
        for slot, serial in enumerate(range(41, 242, 40), 1):
            given = "Quicksilver workbench in the basement lab, upper shelf, slot %d" % slot
            named[claim_generated(service, serial, given)] = given
        alike = [1, 61]
        start = time.time()
        run = subprocess.run(args.client + ["--upload", "--no-system-check", "--verbose"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        print("whole run: %.0f s" % (time.time() - start))
        link = re.search(r"^  View your result: (\S+)$", run.stdout, re.M)
        claim = re.search(r"^  Claim your result: (\S+)$", run.stdout, re.M)
        if run.returncode != 0 or not link or not claim:
            problems.append("the run did not upload: status %d\n%s\n%s" %
                            (run.returncode, run.stdout[-800:], run.stderr[-800:]))
            return 1
        # The verbose report's layout, the run that the pages show being the one made here.
        problems += ["the verbose transcript: " + p
                     for p in layout_problems(run.stdout, verbose=True, final=UPLOADED)]
        if run.stderr:
            problems.append("standard error is not empty: " + run.stderr[-800:])
        cpu, figures = printed_run(run.stdout)
        if len(figures) != 44:
            problems.append("%d figures in the program's output" % len(figures))
            return 1
        rid = int(link.group(1).rsplit("/", 1)[1])
        deadline = time.time() + 600
        while service.result(rid)["state"] == "pending" and time.time() < deadline:
            time.sleep(0.5)

        browser = Browser(folder, args.screenshots, problems)
        driver = browser.driver

        # The link the program printed.
        browser.open(link.group(1), "run page", "run.png")
        check_run_page(browser, rid, cpu, figures)

        # Three runs side by side: this one and the two newest generated verified runs.
        listed = service.request("GET", "/api/v1/results?limit=1000")[1]
        verified = json.loads(listed)["results"]
        others = [r["id"] for r in verified if r["id"] != rid][:2]
        ids = [rid] + others
        browser.open("%s/compare?ids=%s" % (base, ",".join(map(str, ids))), "compare",
                     "compare.png")
        rows = driver.execute_script(FIGURE_ROWS, "table#compare tr.figure")
        browser.check(len(rows) == 44 and all(len(r["values"]) == 3 for r in rows),
                      "compare: %d rows, values per row %s" %
                      (len(rows), sorted({len(r["values"]) for r in rows})))
        for r in rows:
            key = (r["suite"], r["threads"], r["test"])
            printed = figures.get(key, ("?",))[0]
            browser.check(r["values"][:1] == [printed],
                          "compare: %s shows %s, the program printed %s" %
                          (key, r["text"], printed))
        compared = json.loads(service.request(
            "GET", "/api/v1/compare?ids=" + ",".join(map(str, ids)))[1])["runs"]
        latency_slower, latency_expected = check_factors(browser, rows, compared)
        check_bars(browser, "compare", driver.execute_script(CHARTS, "rect.bar"), ids)
        driver.execute_script("var box = document.querySelector('svg.chart').parentNode;"
                              "(box.previousElementSibling || box).scrollIntoView()")
        driver.save_screenshot(os.path.join(args.screenshots, "compare-charts.png"))
        # The same runs the other way round: on each Memory Latency row, one of the two orders
        # has a larger time than the first run's, which must read slower.
        reversed_ids = ids[::-1]
        browser.open("%s/compare?ids=%s" % (base, ",".join(map(str, reversed_ids))),
                     "compare reversed")
        compared = json.loads(service.request(
            "GET", "/api/v1/compare?ids=" + ",".join(map(str, reversed_ids)))[1])["runs"]
        slower, expected = check_factors(
            browser, driver.execute_script(FIGURE_ROWS, "table#compare tr.figure"), compared)
        latency_slower, latency_expected = latency_slower + slower, latency_expected + expected
        browser.check(latency_expected > 0 and latency_slower == latency_expected,
                      "compare: %d latency pairs read slower for the larger time, of the %d whose "
                      "times differ by more than 0.5 %%" % (latency_slower, latency_expected))

        # Two, five and eight runs whose names differ only at their end, or not at all.
        for group in (list(named)[:2], list(named)[:3] + alike, list(named) + alike):
            browser.open("%s/compare?ids=%s" % (base, ",".join(map(str, group))),
                         "compare of %d runs" % len(group), "compare-%d.png" % len(group),
                         lambda b, page, group=group: check_comparison(b, page, group, named))

        # A generated G4 run has similar ones: its page links to a comparison with them.
        g4 = next(r["id"] for r in verified if r["cpu"].startswith("7447A"))
        browser.open("%s/r/%d" % (base, g4), "run page %d" % g4)
        if browser.check(compare_links(browser, "run page %d" % g4, g4),
                         "run page %d: no link to a comparison" % g4):
            driver.find_element(By.CSS_SELECTOR, "a#compare-link, a.compare-link").click()
            WebDriverWait(driver, 30).until(lambda d: "/compare?ids=%d" % g4 in d.current_url)
            browser.loaded("compare from run page %d" % g4)
            browser.check(driver.find_elements(By.CSS_SELECTOR, "svg.chart rect.bar"),
                          "compare from run page %d: no bars" % g4)

        # The processor with the most generated verified runs.
        counts = {}
        for r in verified:
            counts[r["cpu"]] = counts.get(r["cpu"], 0) + 1
        name = max(sorted(counts), key=lambda c: counts[c])
        browser.open("%s/cpu/%s" % (base, urllib.parse.quote(name, safe="")), "processor page",
                     "cpu.png")
        browser.check(browser.text("#cpu") == name,
                      "processor page: #cpu is %r, not %r" % (browser.text("#cpu"), name))
        of_processor = {}
        for r in verified:
            if r["cpu"] == name:
                stored = service.result(r["id"])["figures"]
                for suite in ("raw", "real"):
                    for test in ROW_IDS:
                        for threads in ("all", "one"):
                            of_processor.setdefault((suite, threads, test), []).append(
                                stored[suite][test][threads])
        check_strip(browser, "processor page", driver.execute_script(CHARTS, ".outlier"),
                    of_processor)

        # A model's page (results_bench populate's G4s of PowerMac3,6): the machine by the name
        # people know, its runs ranked.
        browser.open("%s/model/PowerMac3,6" % base, "model page", "model.png")
        browser.check(browser.text("#model") == "PowerMac3,6" and
                      driver.find_elements(By.CSS_SELECTOR, "table#ranking tr.run"),
                      "model page: #model is %r, or no run ranked" % browser.text("#model"))

        # Runs the generator made on a busy machine and rejected: marked, and without bars.
        browser.open("%s/r/1" % base, "busy run page", "run-busy.png")
        browser.check((browser.text("#busy") or "").startswith("Busy machine: other processes "
                                                              "took 23.5%"),
                      "busy run page: no mark: %r" % browser.text("#busy"))
        browser.open("%s/r/19" % base, "rejected run page", "run-rejected.png")
        browser.check(browser.text("#state").startswith("Rejected: raw.primes.all") and
                      not driver.find_elements(By.CSS_SELECTOR, "svg, td.percentile"),
                      "rejected run page: %r, with bars or percentiles" % browser.text("#state"))

        # Rankings by the headline figure and recent runs, then the filter form as a person
        # would use it. The uploaded run is of no PowerPC family: it is listed apart.
        browser.open(base + "/", "index", "index.png")
        browser.check(driver.find_elements(By.CSS_SELECTOR,
                                           'table#recent-other tr.run a[href$="/r/%d"]' % rid),
                      "index: the uploaded run is not listed among the other processors")
        ranked = driver.find_elements(By.CSS_SELECTOR,
                                      'table.ranking[data-test="headline"] tr.processor')
        browser.check(ranked, "index: no ranking by the headline figure")
        browser.open(base + "/?q=no-such-processor", "empty index")
        browser.check(driver.page_source.count("No verified run matches") == 1 and
                      not driver.find_elements(By.CSS_SELECTOR, "table"),
                      "empty index: not answered once")
        browser.open(base + "/", "index")
        search = driver.find_elements(By.CSS_SELECTOR, "form#filter input[name=q]")
        if browser.check(search, "index: no filter form"):
            search[0].send_keys("7447A" + Keys.ENTER)
            WebDriverWait(driver, 30).until(lambda d: "q=7447A" in d.current_url)
            browser.loaded("filtered index")
            ranked = driver.find_elements(By.CSS_SELECTOR, "table.ranking tr.processor")
            browser.check(ranked and all("7447A" in r.text for r in ranked),
                          "filtered index: ranked %s" % [r.text for r in ranked][:5])

        # The claim form from the printed link: the name and note then show on the run page.
        browser.open(claim.group(1), "claim form", "claim.png")
        display_name, note = "Ada's \"Quicksilver\" <G4> & co", "Dual 1.25 GHz <upgrade> & 2 GB"
        fields = [driver.find_elements(By.CSS_SELECTOR, "form#claim " + f) for f in
                  ("input[name=display_name]", "textarea[name=note]", "input[name=token]",
                   "button[type=submit]")]
        if browser.check(all(fields), "claim form: fields missing: %s" % fields):
            fields[0][0].send_keys(display_name)
            fields[1][0].send_keys(note)
            fields[3][0].click()
            WebDriverWait(driver, 30).until(lambda d: d.current_url.endswith("/r/%d" % rid))
            browser.loaded("claimed run page", "run-claimed.png")
            check_run_page(browser, rid, cpu, figures, display_name, note)

        # Every page again, 800 pixels wide.
        browser.size(800, 600)
        for page, url, screenshot, check in browser.seen:
            browser.open(url, page + " at 800 pixels",
                         screenshot and screenshot.replace(".png", "-800.png"), check)
    finally:
        if browser:
            browser.quit()
        if service.stop() != 0:
            problems.append("the service ended with status %d" % service.process.returncode)
        shutil.rmtree(folder, ignore_errors=True)
        for p in problems:
            print("FAIL:", p)
    print("screenshots in %s" % args.screenshots)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
