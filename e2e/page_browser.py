#!/usr/bin/python3
"""The operator's page in a real browser: Debian's headless chromium driven by
Selenium, against a server that e2e/page_test.cc started with its fake peers.

    page_browser.py SCENARIO --server URL --credential TEXT --print-id ID [...]

Prints one line per check and exits 0 when every check held, 1 otherwise.
Run it with /usr/bin/python3, where Debian's Selenium is.
"""

import argparse
import http.client
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait


class Failed(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failed(text)
    print('ok: ' + text, flush=True)


def browser(phone=False):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for flag in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                 '--no-first-run', '--no-default-browser-check', '--disable-extensions',
                 '--disable-background-networking', '--disable-sync', '--window-size=1100,1400'):
        options.add_argument(flag)
    if phone:
        # Headless windows are no narrower than about 500 px; a phone's width
        # is emulated instead.
        options.add_experimental_option(
            'mobileEmulation', {'deviceMetrics': {'width': 375, 'height': 800, 'pixelRatio': 2}})
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver', log_path=os.devnull), options=options)


def wait_for(driver, what, condition, seconds=15):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda d: condition(d))
    except TimeoutException:
        raise Failed('within %s s: %s' % (seconds, what))


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def visible(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def no_alert_opened(driver):
    try:
        driver.switch_to.alert
    except NoAlertPresentException:
        return True
    return False


def api_requests(driver):
    """The API requests this document made, by their paths."""
    return driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)"
        ".filter(n => n.includes('/v1/'))")


def sign_in(driver, credential):
    field = wait_for(driver, 'the credential is asked for',
                     lambda d: d.find_element(By.ID, 'credential') if visible(d, 'sign-in') else None)
    field.send_keys(credential)
    driver.find_element(By.CSS_SELECTOR, '#credential-form button[type=submit]').click()


def timeline_kinds(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#timeline [data-kind]')].map(e => e.dataset.kind)")


# --- A proxy that serves the server under a path prefix, as a TLS proxy would. ---

def prefix_proxy(server, prefix):
    target = urllib.parse.urlsplit(server)

    class Handler(http.server.BaseHTTPRequestHandler):
        def forward(self):
            if not self.path.startswith(prefix):
                self.send_error(404)
                return
            length = int(self.headers.get('Content-Length') or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items()
                       if k.lower() not in ('host', 'connection', 'content-length')}
            connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
            connection.request(self.command, self.path[len(prefix) - 1:], body=body, headers=headers)
            answer = connection.getresponse()
            data = answer.read()
            self.send_response(answer.status)
            for name, value in answer.getheaders():
                if name.lower() not in ('connection', 'content-length', 'transfer-encoding'):
                    self.send_header(name, value)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            connection.close()

        do_GET = do_POST = do_PUT = forward

        def log_message(self, *args):
            pass

    proxy = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    return proxy, 'http://127.0.0.1:%d%s' % (proxy.server_address[1], prefix)


# --- The scenarios. ------------------------------------------------------------------

def demo(args):
    """The demo's print, through a proxy under a path prefix: a wrong
    credential then the right one, the alert's picture, the escalation, and
    acting from the page."""
    proxy, base = prefix_proxy(args.server, '/halvora/')
    driver = browser()
    try:
        driver.get(base)
        sign_in(driver, 'not-the-credential')
        wait_for(driver, 'the wrong credential is told in words',
                 lambda d: 'did not accept this credential' in text_of(d, 'sign-in-said'))
        check(visible(driver, 'sign-in') and not visible(driver, 'prints'),
              'a wrong credential leaves the page asking for one')
        asked = len(api_requests(driver))
        time.sleep(3)
        check(len(api_requests(driver)) == asked == 1,
              'a wrong credential is sent once and never again on its own (%d requests)' % asked)

        sign_in(driver, args.credential)
        link = wait_for(driver, 'the prints are listed',
                        lambda d: d.find_element(By.CSS_SELECTOR, '#print-list a[data-print="%s"]' % args.print_id))
        check('benchy.gcode' in link.text, 'the print is listed by its file name')
        link.click()
        wait_for(driver, 'the print opens at its own path under the prefix',
                 lambda d: d.current_url == base + 'prints/' + args.print_id)
        assessment = wait_for(driver, 'the assessment is shown',
                              lambda d: d.find_element(By.CSS_SELECTOR, '#timeline [data-kind=agent_assessment]'))
        check('escalation' in assessment.get_attribute('class').split(),
              'the assessment is marked as an escalation')
        check('Escalated' in assessment.text and 'loose strands beside the part' in assessment.text,
              'the escalation is told in words beside the summary')
        picture = wait_for(driver, "the alert's picture is drawn",
                           lambda d: d.execute_script(
                               "const i = document.querySelector('#timeline [data-kind=obico_failure_alert] img');"
                               "return i && i.complete && i.naturalWidth > 0 ? i : null"))
        check(picture.get_attribute('src').startswith('blob:'),
              "the alert's picture is drawn from bytes read with the credential")
        kinds = timeline_kinds(driver)
        check(kinds.index('agent_assessment') < kinds.index('obico_failure_alert'), 'the newest comes first')
        check(driver.find_elements(By.CSS_SELECTOR, '#timeline .turn [data-kind=agent_assessment]') and
              driver.find_elements(By.CSS_SELECTOR, '#timeline .turn [data-kind=obico_failure_alert]'),
              'the alert and its assessment are grouped in one turn')
        if args.screenshot:
            # The whole print in one picture, at a laptop's width.
            height = driver.execute_script('return document.documentElement.scrollHeight')
            driver.set_window_size(1000, min(height + 120, 3000))
            driver.execute_script('window.scrollTo(0, 0)')
            time.sleep(0.3)
            driver.save_screenshot(args.screenshot)
            driver.set_window_size(1100, 1400)

        # Acting from the page, which is never loaded again meanwhile.
        driver.execute_script('window.notReloaded = true')
        before = len(driver.find_elements(By.CSS_SELECTOR, '#timeline [data-kind=action_executed]'))
        for kind, word in (('resume', 'resume the print'), ('pause', 'pause the print')):
            reason = driver.find_element(By.ID, 'reason')
            reason.clear()
            reason.send_keys('from the page: ' + kind)
            driver.find_element(By.CSS_SELECTOR, '#act [data-act=%s]' % kind).click()
            clicked = time.monotonic()
            wait_for(driver, 'the %s and its execution appear' % kind, lambda d: len(
                d.find_elements(By.CSS_SELECTOR, '#timeline [data-kind=action_executed]')) > before, seconds=2)
            check(time.monotonic() - clicked <= 2.0, 'the %s and its execution appear within 2 s' % kind)
            before += 1
            requested = driver.find_element(By.CSS_SELECTOR, '#timeline [data-kind=action_requested]')
            check('The operator asked to ' + word in requested.text and 'from the page: ' + kind in requested.text,
                  'the %s says who asked and why' % kind)
        # Paused already: the policy refuses a second pause, in its own words.
        reason = driver.find_element(By.ID, 'reason')
        reason.send_keys('pause twice')
        driver.find_element(By.CSS_SELECTOR, '#act [data-act=pause]').click()
        said = wait_for(driver, 'the refusal is shown',
                        lambda d: text_of(d, 'act-said') if 'Refused' in text_of(d, 'act-said') else None)
        check('invalid_from_state' in said and 'paused' in said, 'the refusal shows the server\'s words: ' + said)
        rejected = wait_for(driver, 'the refused action appears in the timeline',
                            lambda d: d.find_element(By.CSS_SELECTOR, '#timeline [data-kind=action_rejected]'))
        check('invalid_from_state' in rejected.text, 'the timeline tells the refusal in the same words')
        # Cancelling asks first; saying no sends nothing.
        driver.find_element(By.CSS_SELECTOR, '#act [data-act=cancel]').click()
        check(visible(driver, 'confirm-cancel'), 'cancelling asks to confirm')
        asked = len(api_requests(driver))
        driver.find_element(By.ID, 'cancel-no').click()
        check(not visible(driver, 'confirm-cancel') and len(api_requests(driver)) <= asked + 1,
              'a cancel not confirmed sends no action')
        check(driver.execute_script('return window.notReloaded === true'), 'the page was never reloaded')
        check(no_alert_opened(driver), 'no dialog opened')
        # The timeline's own paging reads older events on demand only.
        check(not visible(driver, 'older'), 'a short timeline offers no older page')
    finally:
        driver.quit()
        proxy.shutdown()


def live(args):
    """Events written by others appear without a reload, within a poll."""
    driver = browser()
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        wait_for(driver, 'the print opens', lambda d: visible(d, 'print') and timeline_kinds(d))
        check('credential' not in driver.current_url, 'the credential is wiped from the address')
        driver.execute_script('window.notReloaded = true')
        # The operator pauses from a terminal meanwhile.
        target = urllib.parse.urlsplit(args.server)
        connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
        connection.request('POST', '/v1/prints/%s/actions/pause' % args.print_id,
                           body=json.dumps({'actor': 'operator', 'reason': 'paused from a terminal'}),
                           headers={'Authorization': 'Bearer ' + args.credential,
                                    'Content-Type': 'application/json'})
        answer = connection.getresponse()
        check(answer.status == 200, 'the pause from outside is accepted (%d %s)' % (answer.status, answer.read()))
        wait_for(driver, 'the pause from outside appears', lambda d: any(
            'paused from a terminal' in e.text
            for e in d.find_elements(By.CSS_SELECTOR, '#timeline [data-kind=action_requested]')), seconds=5)
        check(driver.execute_script('return window.notReloaded === true'), 'without a reload')
        wait_for(driver, 'the status follows', lambda d: 'paused' in text_of(d, 'print-status').lower(), seconds=6)
        check(True, 'the print\'s status follows the events')
        # A quiet page reads once every 2 s at most.
        start = len(api_requests(driver))
        time.sleep(6)
        made = len(api_requests(driver)) - start
        check(made <= 3, 'a quiet page reads no more than once every 2 s (%d reads in 6 s)' % made)
    finally:
        driver.quit()


def hostile(args):
    """Text from outside is shown as text, and none of its script runs; the
    page fits a phone's width."""
    for phone in (False, True):
        driver = browser(phone=phone)
        try:
            driver.get(args.server + '/#credential=' + urllib.parse.quote(args.credential))
            link = wait_for(driver, 'the prints are listed',
                            lambda d: d.find_element(By.CSS_SELECTOR, '#print-list a[data-print="%s"]' % args.print_id))
            check(link.text == args.file_name, 'the hostile file name is listed as text: ' + link.text)
            link.click()
            assessment = wait_for(driver, 'the assessment is shown', lambda d: d.find_element(
                By.CSS_SELECTOR, '#timeline [data-kind=agent_assessment]'))
            check(args.summary in assessment.text, 'the hostile summary is shown as its characters')
            check(driver.find_element(By.ID, 'print-title').text == args.file_name,
                  'the hostile file name is the title, as text')
            injected = driver.execute_script(
                "return document.querySelectorAll('img[src=\"x\"], img[src$=\"/x\"], [onerror]').length")
            check(injected == 0, 'no element was made of the outside text')
            time.sleep(0.5)
            check(no_alert_opened(driver), 'no script of theirs ran')
            check(driver.execute_script('return document.title').endswith('halvora'), 'the title is the page\'s')
            if phone:
                width = driver.execute_script('return window.innerWidth')
                check(width == 375, 'the page is laid out for a phone (%d px)' % width)
                overflow = driver.execute_script(
                    'return Math.max(document.documentElement.scrollWidth, document.body.scrollWidth)'
                    ' - document.documentElement.clientWidth')
                check(overflow <= 0, 'nothing scrolls sideways at 375 px (%d px over)' % overflow)
                # Every control is reached by the keyboard, with a visible focus.
                reached = set()
                for _ in range(40):
                    ActionChains(driver).send_keys(Keys.TAB).perform()
                    active = driver.switch_to.active_element
                    key = active.get_attribute('id') or active.get_attribute('data-act') or active.text
                    reached_before = set(reached)
                    reached.add(key)
                    if key in ('reason', 'pause', 'look') and key not in reached_before:
                        outline = driver.execute_script(
                            'return getComputedStyle(document.activeElement).outlineStyle')
                        check(outline not in ('none', ''), 'the focus on %s is visible' % key)
                for wanted in ('reason', 'pause', 'resume', 'cancel', 'look'):
                    check(wanted in reached, 'the keyboard reaches %s' % wanted)
        finally:
            driver.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('scenario', choices=['demo', 'live', 'hostile'])
    parser.add_argument('--server', required=True)
    parser.add_argument('--credential', required=True)
    parser.add_argument('--print-id', required=True)
    parser.add_argument('--file-name')
    parser.add_argument('--summary')
    parser.add_argument('--screenshot')
    args = parser.parse_args()
    try:
        {'demo': demo, 'live': live, 'hostile': hostile}[args.scenario](args)
    except Failed as failure:
        print('FAILED: ' + str(failure), flush=True)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
