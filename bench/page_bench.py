#!/usr/bin/python3
"""The operator's page opened in Debian's headless chromium on a print of
10,000 events: the time until its first screen is drawn, the reads it made,
and the server's processor time for them; then one poll
(`history?after=<event id>`) on that print and on a print of 10 events, with
nothing new and with three new events, each as the server's processor time.
bench/page_bench.sh starts the server and fills its store.

    page_bench.py --server URL --credential TEXT --server-pid PID --long ID --short ID

Run it with /usr/bin/python3, where Debian's Selenium is.
"""

import argparse
import http.client
import json
import os
import statistics
import sys
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

# Set once the timeline shows its first event, in the frame after it is drawn.
FIRST_SCREEN = """
(() => {
  const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    window.firstScreenMs = performance.now();
  }));
  const shown = () => document.querySelector('#timeline [data-kind]');
  new MutationObserver((_, observer) => {
    if (!shown()) return;
    observer.disconnect();
    drawn();
  }).observe(document, {subtree: true, childList: true});
})();
"""

TICKS = os.sysconf('SC_CLK_TCK')


def processor_ms(pid):
    """The server's processor time so far, user and system, in milliseconds."""
    with open('/proc/%d/stat' % pid) as stat:
        fields = stat.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICKS


def browser(width, height, phone):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for flag in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                 '--no-first-run', '--no-default-browser-check', '--disable-extensions',
                 '--disable-background-networking', '--disable-sync',
                 '--window-size=%d,%d' % (width, height)):
        options.add_argument(flag)
    if phone:
        options.add_experimental_option(
            'mobileEmulation', {'deviceMetrics': {'width': width, 'height': height, 'pixelRatio': 2}})
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver', log_path=os.devnull),
                              options=options)
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': FIRST_SCREEN})
    return driver


def open_print(args, width, height, phone):
    """One opening of the long print in a fresh browser: the first screen's
    time, the reads made until then, and the server's processor time."""
    driver = browser(width, height, phone)
    try:
        # A blank page first, so that starting the browser is not counted.
        driver.get('about:blank')
        before = processor_ms(args.server_pid)
        driver.get('%s/prints/%s#credential=%s' % (args.server, args.long,
                                                   urllib.parse.quote(args.credential)))
        deadline = time.monotonic() + 30
        drawn = None
        while drawn is None and time.monotonic() < deadline:
            drawn = driver.execute_script('return window.firstScreenMs || null')
            if drawn is None:
                time.sleep(0.01)
        if drawn is None:
            raise SystemExit("the print's first screen was not drawn within 30 s")
        server_ms = processor_ms(args.server_pid) - before
        reads = driver.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter(e => e.name.includes('/v1/') && e.startTime <= window.firstScreenMs)"
            ".map(e => [new URL(e.name).pathname + new URL(e.name).search,"
            " e.duration, e.encodedBodySize])")
        return drawn, server_ms, reads
    finally:
        driver.quit()


def polls(args, print_id, after_index, count):
    """The server's processor time for one poll, in milliseconds, over `count` polls."""
    host = urllib.parse.urlsplit(args.server).netloc
    connection = http.client.HTTPConnection(host, timeout=10)
    headers = {'Authorization': 'Bearer ' + args.credential}

    def read(target):
        connection.request('GET', target, headers=headers)
        answer = connection.getresponse()
        body = answer.read()
        if answer.status != 200:
            raise SystemExit('%s answered %d: %s' % (target, answer.status, body[:200]))
        return json.loads(body)

    newest = read('/v1/prints/%s/history?limit=4' % print_id)['events']
    target = '/v1/prints/%s/history?after=%s' % (print_id, newest[after_index]['id'])
    for _ in range(50):
        read(target)
    before = processor_ms(args.server_pid)
    began = time.monotonic()
    for _ in range(count):
        events = read(target)['events']
        assert len(events) == after_index
    wall = (time.monotonic() - began) * 1000.0 / count
    connection.close()
    return (processor_ms(args.server_pid) - before) / count, wall


def main():
    parser = argparse.ArgumentParser()
    for name in ('--server', '--credential', '--long', '--short'):
        parser.add_argument(name, required=True)
    parser.add_argument('--server-pid', type=int, required=True)
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--polls', type=int, default=3000)
    args = parser.parse_args()

    print('Opening the print of 10,000 events (median of %d, a fresh browser each):' % args.runs)
    for label, width, height, phone in (('1280x800', 1280, 800, False), ('375x667', 375, 667, True)):
        opened = [open_print(args, width, height, phone) for _ in range(args.runs)]
        drawn = statistics.median(o[0] for o in opened)
        server_ms = statistics.median(o[1] for o in opened)
        print('  %-8s first screen drawn %6.0f ms after navigation; server processor time %5.0f ms'
              % (label, drawn, server_ms))
        for path, duration, size in opened[len(opened) // 2][2]:
            print('           read %-70s %6.1f ms %8d bytes' % (path.replace(args.long, '<id>'),
                                                              duration, size))

    print('One poll, history?after=<event id> (%d polls each, one connection):' % args.polls)
    for label, print_id in (('10 events', args.short), ('10,000 events', args.long)):
        for new in (0, 3):
            server_ms, wall_ms = polls(args, print_id, new, args.polls)
            print('  a print of %-13s %d new: server processor time %.3f ms a poll, %.3f ms answered'
                  % (label, new, server_ms, wall_ms))


if __name__ == '__main__':
    sys.exit(main())
