#!/bin/sh
# How fast a large run's page opens and moves: the page of tallyloose
# under PCT 3, seed 4 (60 021 steps, one lost update), opened in headless
# Chromium, then moved to its cause with c. Prints, over RUNS openings
# (default 5), the median time from asking for the page to its script
# being done, and from pressing c to the cause drawn, in seconds, as the
# browser measures them. Needs chromium, chromium-driver and
# python3-selenium.
# Usage: bench/page.sh [RUNS]   (after the test build)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tools/schedule tallyloose --pct 3 --seed 4 --explain --html "$work/run.html" >/dev/null 2>&1 || true
[ -f "$work/run.html" ] || { echo "page.sh: the page could not be made" >&2; exit 1; }
echo "the page: $(wc -c <"$work/run.html") bytes"
/usr/bin/python3 - "$work/run.html" "$runs" <<'PYTHON'
import statistics
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains

page, runs = sys.argv[1], int(sys.argv[2])
options = Options()
for word in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,900"]:
    options.add_argument(word)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
opened, moved = [], []
try:
    for _ in range(runs):
        driver.get("about:blank")
        began = time.monotonic()
        driver.get("file://" + page)
        assert driver.execute_script("return document.body.dataset.ready") == "yes"
        opened.append(time.monotonic() - began)
        began = time.monotonic()
        ActionChains(driver).send_keys("c").perform()
        step = driver.execute_script("return document.body.dataset.step")
        moved.append(time.monotonic() - began)
finally:
    driver.quit()
print("opened in %.3f s (median of %d; %.3f to %.3f)" % (statistics.median(opened), runs, min(opened), max(opened)))
print("moved to its cause, step %s, in %.3f s (median; %.3f to %.3f)"
      % (step, statistics.median(moved), min(moved), max(moved)))
PYTHON
