#!/usr/bin/python3
"""The results pages in a real browser: kestrun-results on 127.0.0.1 with a few hundred generated
runs, plus one whole run that the program (built for this service) uploads; headless Chromium,
driven through Selenium, follows the links the program printed and checks the rendered pages.

usage: browser_test.py --service KESTRUN_RESULTS --populate RESULTS_BENCH --port PORT
                       [--prefix /PATH] --screenshots DIR -- CLIENT...

CLIENT runs kestrun built for http://127.0.0.1:PORT[/PATH]. Screenshots of each page (1024x768)
are written to DIR. Runs under /usr/bin/python3, which imports Debian's python3-selenium.
"""
import argparse
import json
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
from service_support import ROW_IDS, Database, Service  # noqa: E402

GENERATED_RUNS = 300

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--window-size=1024,900"]

# Every figure row of a page's table (or every chart): its keys and what the browser shows.
FIGURE_ROWS = """
var selector = arguments[0];
return Array.from(document.querySelectorAll(selector)).map(function (row) {
  return {suite: row.getAttribute('data-suite'), threads: row.getAttribute('data-threads'),
          test: row.getAttribute('data-test'), text: row.textContent,
          values: Array.from(row.querySelectorAll('td.value')).map(function (v) {
            return v.textContent.trim(); }),
          units: Array.from(row.querySelectorAll('td.unit')).map(function (v) {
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
          marks: Array.from(chart.querySelectorAll(selector)).map(function (m) {
            var box = m.getBoundingClientRect();
            return {run: m.getAttribute('data-run'), value: m.getAttribute('data-value'),
                    width: box.width, centre: box.x + box.width / 2};
          })};
});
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
            figures[(suite, "1", ROW_IDS[row])] = (m.group(1), m.group(2))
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
        # A 1024x768 page whatever the window around it takes (the screenshots' size).
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 1024, "height": 768, "deviceScaleFactor": 1,
                                     "mobile": False})
        self.screenshots = screenshots
        self.problems = problems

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

    def loaded(self, page, screenshot=None):
        """Checks that every page shares: its stylesheet applied, nothing in the console; then
        the screenshot."""
        sheets = self.driver.execute_script(STYLES)
        self.check(any(s["href"] and s["href"].endswith("/static/style.css") and s["rules"] > 0
                       for s in sheets), "%s: the stylesheet is missing or empty: %s" %
                   (page, sheets))
        self.console(page)
        if screenshot:
            self.driver.save_screenshot(os.path.join(self.screenshots, screenshot))

    def open(self, url, page, screenshot=None):
        self.driver.get(url)
        self.loaded(page, screenshot)

    def text(self, selector):
        found = self.driver.find_elements(By.CSS_SELECTOR, selector)
        return found[0].text.strip() if found else None

    def quit(self):
        self.driver.quit()


def check_run_page(b, rid, cpu, figures, name=None, note=None):
    page = "run page %d" % rid
    b.check(b.text("#cpu") == cpu, "%s: #cpu is %r, not %r" % (page, b.text("#cpu"), cpu))
    state = b.driver.find_elements(By.CSS_SELECTOR, "#state")
    b.check(state and "state-verified" in state[0].get_attribute("class").split() and
            state[0].text.startswith("Verified"),
            "%s: not shown verified: %s" % (page, state and state[0].get_attribute("outerHTML")))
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
        values = [float(m["value"]) for m in bars]
        widths = [m["width"] for m in bars]
        scale = max(widths) / max(values)
        b.check(all(abs(w - v * scale) <= max(1.0, 0.01 * w) for v, w in zip(values, widths)),
                "%s: widths %s are not proportional to %s" % (where, widths, values))


def check_strip(b, page, charts, runs):
    """One mark per run (all of them, fewer than 200), and x growing with the value."""
    b.check(len(charts) == 44, "%s: %d charts" % (page, len(charts)))
    for chart in charts:
        where = "%s: chart %s/%s/%s" % (page, chart["suite"], chart["threads"], chart["test"])
        marks = sorted(chart["marks"], key=lambda m: float(m["value"]))
        b.check(chart["runs"] == str(runs) and chart["drawn"] == str(runs) and
                len(marks) == runs and len({m["run"] for m in marks}) == runs,
                "%s: %d marks, data-runs %s, data-drawn %s, %d runs stored" %
                (where, len(marks), chart["runs"], chart["drawn"], runs))
        for low, high in zip(marks, marks[1:]):
            if float(low["value"]) < float(high["value"]) and low["centre"] > high["centre"] + 0.5:
                b.check(False, "%s: the mark of %s lies right of the larger %s" %
                        (where, low["value"], high["value"]))
                break
        b.check(marks[-1]["centre"] > marks[0]["centre"],
                "%s: the marks do not spread: %s" % (where, [m["centre"] for m in marks]))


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
    service = Service(args.service, db, "--public-url", base, "--workers", "2", port=args.port,
                      prefix=args.prefix)
    browser, problems = None, []
    try:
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
            browser.check(r["values"][:1] == [printed] and r["text"].count("×") >= 2,
                          "compare: %s shows %s, the program printed %s" %
                          (key, r["text"], printed))
        check_bars(browser, "compare", driver.execute_script(CHARTS, "rect.bar"), ids)
        driver.execute_script("var box = document.querySelector('svg.chart').parentNode;"
                              "(box.previousElementSibling || box).scrollIntoView()")
        driver.save_screenshot(os.path.join(args.screenshots, "compare-charts.png"))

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
        check_strip(browser, "processor page", driver.execute_script(CHARTS, ".mark"),
                    counts[name])

        # Recent runs and rankings, then the filter form as a person would use it.
        browser.open(base + "/", "index", "index.png")
        browser.check(driver.find_elements(By.CSS_SELECTOR, 'table#recent tr.run a[href$="/r/%d"]'
                                           % rid), "index: the uploaded run is not listed")
        browser.check(driver.find_elements(By.CSS_SELECTOR, "table.ranking tr.processor"),
                      "index: no ranking")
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
