#!/usr/bin/python3
# The pages of runs (tools/schedule --html), opened in headless Chromium
# and driven with the keyboard as a student would: each loads with no
# error and asks for nothing but itself; it has a column for each thread
# of the record; → moves the selection, and the state beside it holds the
# record's values at that step (a mutex's holder, a semaphore's value);
# c goes to the first step the story names; an address's fragment opens
# at its step; a deadlock of a C++ program on the standard library's
# condition variables shows who waits on which; under store buffers a
# buffered store is shown in its thread's buffer. A screenshot of each page checked is kept in OUTDIR;
# tools/page-shot takes one too, and refuses wrong use.
#
# Usage: page_test.py SOURCES BUILD OUTDIR
# Exit status: 0 every check held; 1 one did not (each is said).

import json
import os
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

SOURCES, BUILD, OUTDIR = sys.argv[1:4]
failures = []


def check(holds, what):
    if not holds:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def schedule(name, args):
    """A page and the record of one run of tools/schedule, in a folder of
    the test's own: the page's path and the record's lines."""
    work = tempfile.mkdtemp(prefix="page-test-")
    page, record = os.path.join(work, name + ".html"), os.path.join(work, name + ".jsonl")
    at = args.index("--") if "--" in args else len(args)
    words = [os.path.join(SOURCES, "tools/schedule")] + args[:at] + ["--build", BUILD, "--html", page,
                                                                      "--record", record] + args[at:]
    subprocess.run(words, cwd=SOURCES, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
    lines = []
    if os.path.exists(record):
        with open(record, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
    return page, lines


def browser():
    options = Options()
    for word in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1400,900", "--no-first-run"]:
        options.add_argument(word)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")),
                            options=options)


def open_page(driver, page, name, fragment=""):
    """PAGE opened: no console error, no request but for the page itself,
    and its screenshot kept as NAME."""
    driver.get("about:blank")
    driver.get_log("browser")
    driver.get_log("performance")
    driver.get("file://" + page + fragment)
    check(driver.execute_script("return document.body.dataset.ready") == "yes", name + ": the page's script ran")
    errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
    check(not errors, name + ": no error in the console: " + repr(errors))
    asked = [json.loads(e["message"])["message"] for e in driver.get_log("performance")]
    urls = [m["params"]["request"]["url"] for m in asked if m["method"] == "Network.requestWillBeSent"]
    check(urls == ["file://" + page], name + ": nothing asked for but the page: " + repr(urls))
    driver.save_screenshot(os.path.join(OUTDIR, name + ".png"))


def chosen(driver):
    return int(driver.execute_script("return document.body.dataset.step") or 0)


def press(driver, key):
    ActionChains(driver).send_keys(key).perform()


def state(driver, kind, name):
    """The state panel's entry for the object NAME of KIND, as data."""
    return driver.execute_script(
        "const e = [...document.querySelectorAll('#state-body li')].find("
        "(l) => l.dataset.kind === arguments[0] && l.dataset.name === arguments[1]);"
        "return e ? Object.assign({text: e.textContent}, e.dataset) : null;", kind, name)


def parts(lines):
    threads = {l["thread"]: l["name"] for l in lines if "name" in l and "thread" in l and "step" not in l}
    objects = {l["object"]: l for l in lines if "kind" in l}
    steps = [l for l in lines if "step" in l]
    return threads, objects, steps


def lost_update(driver):
    page, lines = schedule("lost-update", ["tallyloose", "--pct", "3", "--seed", "4", "--explain"])
    check(os.path.exists(page) and lines, "tallyloose: a page and a record")
    if not lines:
        return
    open_page(driver, page, "lost-update")
    threads, _, steps = parts(lines)
    columns = driver.execute_script("return document.querySelectorAll('#columns [data-thread]').length")
    check(columns == len(threads), "tallyloose: a column for each of the %d threads, not %d" % (len(threads), columns))
    first = chosen(driver)
    press(driver, Keys.ARROW_RIGHT)
    check(chosen(driver) == first + 1, "tallyloose: → moves to the next step")
    press(driver, "c")
    cause = lines[-1].get("cause", [])
    check(cause and chosen(driver) == cause[0], "tallyloose: c goes to step %s, the first the story names, not %d"
          % (cause[:1], chosen(driver)))
    check(driver.current_url.endswith("#step-%d" % chosen(driver)), "tallyloose: the address names the step")
    at = chosen(driver)
    load = next(s for s in steps if s["step"] == at)
    seen = state(driver, "data", "i")
    check(seen and seen["value"] == str(load.get("read")),
          "tallyloose: after the load, i is what it read (%s): %r" % (load.get("read"), seen))
    driver.save_screenshot(os.path.join(OUTDIR, "lost-update-cause.png"))
    return page


def objects_at_each_step(driver):
    page, lines = schedule("muster", ["muster", "--seed", "3"])
    check(os.path.exists(page) and lines, "muster: a page and a record")
    if not lines:
        return
    _, objects, steps = parts(lines)
    threads = parts(lines)[0]
    lock = next(s for s in steps if s["op"] == "lock")
    post = next(s for s in steps if s["op"] == "sem_post")
    # Opened at the step before each, then → onto it.
    for made in (lock, post):
        open_page(driver, page, "muster-%s" % made["op"], "#step-%d" % (made["step"] - 1))
        check(chosen(driver) == made["step"] - 1, "muster: the fragment opens at step %d" % (made["step"] - 1))
        press(driver, Keys.ARROW_RIGHT)
        check(chosen(driver) == made["step"], "muster: → moves onto step %d" % made["step"])
        name = objects[made["object"]]["name"]
        if made["op"] == "lock":
            seen = state(driver, "mutex", name)
            check(seen and seen["holder"] == threads[made["thread"]],
                  "muster: after step %d, %s is held by %s: %r" % (made["step"], name, threads[made["thread"]], seen))
        else:
            seen = state(driver, "semaphore", name)
            check(seen and seen["value"] == str(made["read"] + 1),
                  "muster: after step %d, %s is %d: %r" % (made["step"], name, made["read"] + 1, seen))
            # The post leads to the wait that took its token, by an arrow.
            taker = next((s["step"] for s in steps if s.get("from") == made["step"]), None)
            if taker:
                gave = driver.execute_script(
                    "return [...document.querySelectorAll('#state-body li')].some("
                    "(l) => l.dataset.kind === 'gave' && l.dataset.step === arguments[0]);", str(taker))
                arrows = driver.execute_script("return document.querySelectorAll('svg#arrows line.own').length")
                check(gave and arrows >= 1, "muster: step %d gave step %d its token, shown and drawn (%r, %d arrows)"
                      % (made["step"], taker, gave, arrows))


def deadlock(driver):
    program = os.path.join(BUILD, "tests/mistakes/pairmeet-wait-before-post")
    page, lines = schedule("deadlock", ["--all", "--", program])
    check(os.path.exists(page) and lines, "a deadlock: a page and a record")
    if not lines:
        return
    open_page(driver, page, "deadlock")
    press(driver, "c")
    steps = parts(lines)[2]
    check(chosen(driver) == steps[-1]["step"], "a deadlock: c goes to its last step, after which all wait")
    stuck = driver.execute_script("return document.querySelectorAll('.row.stuck').length")
    check(stuck == len(lines[-1].get("waiting", [])), "a deadlock: a row for each thread that waits for good")
    seen = state(driver, "semaphore", "sem_arrive2")
    check(seen and seen["value"] == "0" and "p2" in seen["waiting"],
          "a deadlock: p2 waits on sem_arrive2, at 0: %r" % seen)


# A C++ program of the standard library's own condition variables, as a
# student writes one: both threads wait on the condition only the
# producer signals.
ONE_CONDITION = """#include <condition_variable>
#include <mutex>
#include <thread>
static std::mutex m;
static std::condition_variable filled, emptied;
static int items;
static void put()
{
    std::unique_lock<std::mutex> held(m);
    while (items == 1) {
        filled.wait(held);
    }
    items = 1;
    filled.notify_one();
}
static void take()
{
    std::unique_lock<std::mutex> held(m);
    while (items == 0) {
        filled.wait(held);
    }
    items = 0;
    emptied.notify_one();
}
int main()
{
    std::thread producer([] { put(); put(); });
    std::thread consumer([] { take(); take(); });
    producer.join();
    consumer.join();
}
"""


def standard_library(driver):
    work = tempfile.mkdtemp(prefix="page-test-")
    source, program = os.path.join(work, "wrong.cpp"), os.path.join(work, "wrong")
    with open(source, "w", encoding="utf-8") as f:
        f.write(ONE_CONDITION)
    built = subprocess.run([os.path.join(SOURCES, "tools/synchro-c++"), "-g", "-pthread", source, "-o", program],
                           env=dict(os.environ, SYNCHRO_BUILD=BUILD), capture_output=True, timeout=240)
    check(built.returncode == 0, "the C++ program builds: %r" % built.stderr[-400:])
    if built.returncode != 0:
        return
    page, lines = schedule("standard-library", ["--all", "--", program])
    check(os.path.exists(page) and lines, "C++: a page and a record")
    if not lines:
        return
    steps = parts(lines)[2]
    open_page(driver, page, "standard-library", "#step-%d" % steps[-1]["step"])
    filled, emptied = state(driver, "condition", "filled"), state(driver, "condition", "emptied")
    check(filled and filled["waiting"] == "thread 1, thread 2", "C++: both threads wait on filled: %r" % filled)
    check(emptied and emptied["waiting"] == "", "C++: nobody waits on emptied: %r" % emptied)
    held = state(driver, "mutex", "m")
    check(held and held["holder"] == "", "C++: m is free while both wait: %r" % held)
    check(driver.execute_script("return document.querySelector('#source-text .here') !== null"),
          "C++: the source of the file beside the program is shown")


def store_buffers(driver):
    program = os.path.join(BUILD, "fixtures/instrumented/bin/peterson-broken")
    if not os.path.exists(program):
        print("no instrumented copy of the fixtures: the store buffers' page is not checked")
        return
    page, lines = schedule("store-buffers", ["--memory", "tso", "--all", "--", program])
    check(os.path.exists(page) and lines, "store buffers: a page and a record")
    if not lines:
        return
    threads, _, steps = parts(lines)
    flushed = {l["flush"]: l["after"] for l in lines if "flush" in l}
    store = next(s for s in steps if s["op"] == "store" and flushed.get(s["step"], 0) > s["step"])
    open_page(driver, page, "store-buffers", "#step-%d" % store["step"])
    seen = state(driver, "buffer", threads[store["thread"]])
    check(seen and int(seen["stores"]) >= 1 and "(step %d)" % store["step"] in seen["text"],
          "store buffers: after step %d its store waits in %s's buffer: %r"
          % (store["step"], threads[store["thread"]], seen))


def picture_tool(page):
    """tools/page-shot: a picture of a page at its cause, and wrong use."""
    tool = os.path.join(SOURCES, "tools/page-shot")
    picture = os.path.join(OUTDIR, "page-shot.png")
    made = subprocess.run([tool, page, picture, "--cause"], capture_output=True, timeout=120)
    check(made.returncode == 0, "page-shot: status %d: %r" % (made.returncode, made.stderr))
    if os.path.exists(picture):
        with open(picture, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "page-shot: a PNG file")
    for args, status in (([], 2), ([page], 2), ([page, picture, "--step", "x"], 2), ([page, "shot.jpg"], 2),
                         ([page, picture, "--step", "1", "--cause"], 2), ([page, picture, "--step", "99999999"], 1)):
        ran = subprocess.run([tool] + args, capture_output=True, timeout=120)
        check(ran.returncode == status and ran.stderr, "page-shot %r: status %d, not %d" % (args, ran.returncode, status))


os.makedirs(OUTDIR, exist_ok=True)
driver = browser()
try:
    made = {}
    for each in (lost_update, objects_at_each_step, deadlock, standard_library, store_buffers):
        began = time.monotonic()
        made[each.__name__] = each(driver)
        print("%s: %.1f s" % (each.__name__, time.monotonic() - began), flush=True)
    if made["lost_update"]:
        picture_tool(made["lost_update"])
finally:
    driver.quit()
print("%d checks failed" % len(failures) if failures else "every check held; screenshots in " + OUTDIR)
sys.exit(1 if failures else 0)
