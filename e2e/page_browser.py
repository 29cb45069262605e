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
import re
import struct
import sys
import threading
import time
import urllib.parse
import zlib

from selenium import webdriver
from selenium.common.exceptions import (ElementNotInteractableException, NoAlertPresentException,
                                        StaleElementReferenceException, TimeoutException)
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


# The two screens the page is made for: a laptop's and a phone's.
WIDE = (1280, 800)
PHONE = (375, 667)


def browser(phone=False, size=None):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for flag in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                 '--no-first-run', '--no-default-browser-check', '--disable-extensions',
                 '--disable-background-networking', '--disable-sync', '--window-size=1100,1400'):
        options.add_argument(flag)
    if phone:
        # Headless windows are no narrower than about 500 px; a phone's width
        # is emulated instead.
        width, height = size or (375, 800)
        options.add_experimental_option(
            'mobileEmulation', {'deviceMetrics': {'width': width, 'height': height, 'pixelRatio': 2}})
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver', log_path=os.devnull), options=options)
    if size and not phone:
        # The viewport itself, whatever the window's frame takes.
        driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
            'width': size[0], 'height': size[1], 'deviceScaleFactor': 1, 'mobile': False})
    return driver


def console_errors(driver):
    return [entry['message'] for entry in driver.get_log('browser') if entry['level'] == 'SEVERE']


def in_first_screen(driver, selector):
    """Whether the element is drawn whole inside the viewport, unscrolled."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); if (!e) return false;"
        "const r = e.getBoundingClientRect();"
        "return window.scrollY === 0 && r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 &&"
        " r.bottom <= window.innerHeight && r.right <= window.innerWidth", selector)


def in_view(driver, selector):
    """Whether the element is drawn whole inside the viewport, wherever it is scrolled."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); if (!e) return false;"
        "const r = e.getBoundingClientRect();"
        "return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight", selector)


def drawn_picture(driver, selector):
    return driver.execute_script(
        "const i = document.querySelector(arguments[0]);"
        "return i && i.complete && i.naturalWidth > 0 ? i : null", selector)


def wait_for(driver, what, condition, seconds=15):
    # A condition that met an element the page drew anew meanwhile is asked again.
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05,
                             ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: condition(d))
    except TimeoutException:
        raise Failed('within %s s: %s' % (seconds, what))


def read_shown(driver, what, selector, seconds=15):
    """The first element `selector` finds, once there, read in one step as
    {'text', 'classes', 'data'}: the page draws its timeline anew as events
    come, so an element found before may be gone by the time it is read."""
    return wait_for(driver, what, lambda d: d.execute_script(
        "const e = document.querySelector(arguments[0]);"
        "return e ? {text: e.innerText, classes: [...e.classList], data: {...e.dataset}} : null",
        selector), seconds)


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
        assessment = read_shown(driver, 'the assessment is shown', '#timeline [data-kind=agent_assessment]')
        check('escalation' in assessment['classes'], 'the assessment is marked as an escalation')
        check('Escalated' in assessment['text'] and 'loose strands beside the part' in assessment['text'],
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
        # Acting from the page, which is never loaded again meanwhile.
        driver.execute_script('window.notReloaded = true')
        before = len(driver.find_elements(By.CSS_SELECTOR, '#timeline [data-kind=action_executed]'))
        for kind, word in (('resume', 'resume the print'), ('pause', 'pause the print')):
            reason = driver.find_element(By.ID, 'reason')
            reason.clear()
            reason.send_keys('from the page: ' + kind)
            # A waiting print is resumed by its answer, the one button for it.
            driver.find_element(By.CSS_SELECTOR, '#answer [data-answer=continue]' if kind == 'resume'
                                else '#act [data-act=%s]' % kind).click()
            clicked = time.monotonic()
            wait_for(driver, 'the %s and its execution appear' % kind, lambda d: len(
                d.find_elements(By.CSS_SELECTOR, '#timeline [data-kind=action_executed]')) > before, seconds=2)
            check(time.monotonic() - clicked <= 2.0, 'the %s and its execution appear within 2 s' % kind)
            before += 1
            # Read in one step: the timeline may be drawn again between a find and a read.
            requested = wait_for(driver, 'the %s is on the timeline' % kind, lambda d: next(
                (t for t in timeline_texts(d, 'action_requested') if 'The operator asked to ' + word in t), None))
            check('from the page: ' + kind in requested, 'the %s says who asked and why: %s' % (kind, requested))
        # Paused already: the page offers no pause, and a page that has not
        # read the pause yet (one pressed before its next read) is refused by
        # the policy, in words, as the messages give its reasons.
        wait_for(driver, 'a paused print offers no pause',
                 lambda d: not d.find_element(By.CSS_SELECTOR, '#act [data-act=pause]').is_displayed())
        reason = driver.find_element(By.ID, 'reason')
        reason.send_keys('pause twice')
        driver.execute_script("document.querySelector('#act [data-act=pause]').click()")
        said = wait_for(driver, 'the refusal is shown',
                        lambda d: text_of(d, 'act-said') if 'Refused' in text_of(d, 'act-said') else None)
        check('the printer was paused' in said and 'invalid_from_state' not in said,
              'the refusal gives its reason in words, not its code name: ' + said)
        rejected = read_shown(driver, 'the refused action appears in the timeline',
                              '#timeline [data-kind=action_rejected]')
        check('the printer was paused' in rejected['text'] and 'invalid_from_state' not in rejected['text'],
              'the timeline tells the refusal in the same words: ' + rejected['text'])
        # Stopping asks first; saying no sends nothing. A paused print after
        # an alert offers it as an answer, and no Cancel… beside it.
        check(shown_buttons(driver) == [] and 'stop' in shown_answers(driver),
              'a paused print after an alert offers its answers alone: %s %s'
              % (shown_buttons(driver), shown_answers(driver)))
        driver.find_element(By.CSS_SELECTOR, '#answer [data-answer=stop]').click()
        check(visible(driver, 'confirm-cancel'), 'stopping asks to confirm')
        asked = len(api_requests(driver))
        driver.find_element(By.ID, 'cancel-no').click()
        # The page's own reads go on meanwhile (more than one on a loaded machine).
        made = api_requests(driver)[asked:]
        check(not visible(driver, 'confirm-cancel') and
              not any('/actions/' in path or path.endswith('/answer') for path in made),
              'a stop not confirmed sends no action: %s' % made)
        check(driver.execute_script('return window.notReloaded === true'), 'the page was never reloaded')
        check(no_alert_opened(driver), 'no dialog opened')
        # The timeline's own paging reads older events on demand only.
        check(not visible(driver, 'older'), 'a short timeline offers no older page')
    finally:
        driver.quit()
        proxy.shutdown()


def api_get(args, path):
    target = urllib.parse.urlsplit(args.server)
    connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
    connection.request('GET', path, headers={'Authorization': 'Bearer ' + args.credential})
    answer = connection.getresponse()
    body = answer.read()
    connection.close()
    if answer.status != 200:
        raise Failed('GET %s answered %d: %s' % (path, answer.status, body))
    return json.loads(body)


def not_built_yet(args, error):
    """Whether a console error is a 404 of the favicon or the live camera from
    a build that serves neither yet (their own tests are the server's)."""
    for path in ('/favicon.ico', '/v1/prints/%s/camera' % args.print_id):
        if args.server + path + ' - Failed to load resource' in error and ' 404 ' in error:
            target = urllib.parse.urlsplit(args.server)
            connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
            connection.request('GET', path, headers={'Authorization': 'Bearer ' + args.credential})
            status = connection.getresponse().status
            connection.close()
            if status == 404:
                print('not checked: this build does not serve %s yet' % path, flush=True)
                return True
    return False


def screen(args):
    """The demo's print as a control screen at a laptop's and a phone's size:
    what needs deciding on the first screen, the timeline as a story, the
    prints list with what needs a person first, and an action's outcome in
    view. With --screenshot DIR, the first screen at each size is kept there."""
    check(escalations(args), 'the demo\'s print has an escalation to show')
    drivers = {}
    try:
        for size, phone, name in ((WIDE, False, 'wide'), (PHONE, True, 'phone')):
            driver = drivers[name] = browser(phone=phone, size=size)
            first_screen(args, driver, size, name)
        prints_list(args, drivers['wide'])
        for name, driver in drivers.items():
            if name == 'wide':
                driver.find_element(By.CSS_SELECTOR, '#print-list a[data-print="%s"]' % args.print_id).click()
                wait_for(driver, 'the print opens again', lambda d: visible(d, 'print') and text_of(d, 'state-word'))
            # After an action, its outcome is in view where the button was.
            for kind in ('resume', 'pause'):
                reason = driver.find_element(By.ID, 'reason')
                reason.clear()
                reason.send_keys('from the first screen: ' + kind)
                # Offered once the page has read that the printer can take it;
                # a waiting print's resume is its answer.
                selector = '#answer [data-answer=continue]' if kind == 'resume' else '#act [data-act=%s]' % kind
                # The other screen's answers reach this one as the page reads
                # them again, which may draw its buttons anew between the
                # finding and the click: a click that met no button is tried
                # on the button drawn since.
                def click_shown(d):
                    button = next((b for b in d.find_elements(By.CSS_SELECTOR, selector) if b.is_displayed()), None)
                    if button is None:
                        return None
                    try:
                        button.click()
                    except (ElementNotInteractableException, StaleElementReferenceException):
                        return None
                    return True
                wait_for(driver, 'the %s is offered' % kind, click_shown)
                said = wait_for(driver, 'the %s is answered' % kind, lambda d: text_of(d, 'act-said')
                                if text_of(d, 'act-said').startswith('Done') else None)
                check(in_view(driver, '#act-said'), 'the outcome of the %s is in view at %s: %s' % (kind, name, said))
    finally:
        for driver in drivers.values():
            driver.quit()


def escalations(args):
    """The summaries of the print's escalating assessments so far."""
    events = api_get(args, '/v1/prints/%s/history?limit=1000' % args.print_id)['events']
    return [e['payload']['assessment']['summary'] for e in events
            if e['kind'] == 'agent_assessment' and e['payload']['assessment'].get('escalating')]


def first_screen(args, driver, size, name):
    driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
    wanted = {
        'a drawn picture': lambda d: drawn_picture(d, '#latest-img'),
        'the state word': lambda d: text_of(d, 'state-word'),
        'the banner': lambda d: visible(d, 'banner'),
        'a periodic look with its picture': lambda d: d.find_elements(
            By.CSS_SELECTOR, '#timeline [data-kind=periodic_observation] img'),
        'a notification\'s mark': lambda d: d.find_elements(By.CSS_SELECTOR, '#timeline .told'),
        'the turns\' spending': lambda d: text_of(d, 'day-spending'),
    }
    missing = list(wanted)
    try:
        WebDriverWait(driver, 20, poll_frequency=0.1).until(
            lambda d: not missing.__setitem__(slice(None), [w for w, f in wanted.items() if not f(d)]) and not missing)
    except TimeoutException:
        raise Failed('within 20 s the first screen at %s lacks %s (the page says: %s)' % (
            name, ', '.join(missing), driver.find_element(By.TAG_NAME, 'main').text[:600]))
    width, height = driver.execute_script('return [window.innerWidth, window.innerHeight]')
    check((width, height) == size, 'the viewport is %dx%d' % (width, height))
    check(text_of(driver, 'state-word').lower() == 'paused, waiting for you',
          'the state is the printer\'s word and the wait: ' + text_of(driver, 'state-word'))
    banner = text_of(driver, 'banner')
    check(any(summary in banner for summary in escalations(args)) and 'asks you to look, since' in banner,
          'the banner says who is asked, since when and the agent\'s summary: ' + banner.replace('\n', ' / '))
    for selector, what in (('#state-word', 'the state word'), ('#banner', 'the banner'),
                           ('#latest-img', 'the latest picture'), ('#latest-said', 'the picture\'s age'),
                           ('#reason', 'the reason field'),
                           ('#answer [data-answer=continue]', 'the answer that carries on'),
                           ('#answer [data-answer=stop]', 'the answer that stops it')):
        check(in_first_screen(driver, selector), '%s is on the first screen at %s' % (what, name))
    check(shown_buttons(driver) == [], 'a waiting print offers its answers and no second button for them '
          '(no pause, resume or cancel) at %s: %s' % (name, shown_buttons(driver)))
    check(' ago' in text_of(driver, 'latest-said'), 'the picture says its age: ' + text_of(driver, 'latest-said'))
    overflow = driver.execute_script(
        'return document.documentElement.scrollWidth - document.documentElement.clientWidth')
    check(overflow <= 0, 'nothing scrolls sideways at %s (%d px over)' % (name, overflow))
    # The story: a periodic look in one line with its details folded,
    # notifications as marks on what they told of. Read in one go: new
    # events redraw the timeline meanwhile.
    story = driver.execute_script("""
        const texts = (selector) => [...document.querySelectorAll(selector)].map((e) => e.innerText);
        const look = document.querySelector('#timeline [data-kind=periodic_observation]');
        const line = look.querySelector('.line');
        return {
          line: line.innerText,
          lines: line.getBoundingClientRect().height / parseFloat(getComputedStyle(line).lineHeight),
          folded: !look.querySelector('details').open && !look.querySelector('details dl').checkVisibility(),
          cards: document.querySelectorAll('#timeline .event[data-kind^=notification]').length,
          marks: texts('#timeline .event[data-kind=agent_assessment] .told'),
          did: texts('#timeline .event[data-kind=agent_assessment] .did'),
          sessions: texts('#timeline .turn .session-line'),
        };""")
    check(story['line'].startswith('Looked'), 'a periodic look is told in words: ' + story['line'])
    check(story['folded'], 'its raw figures are folded away')
    if name == 'wide':
        check(story['lines'] < 1.5, 'a periodic look is one line at %s (%.1f lines)' % (name, story['lines']))
    check(story['cards'] == 0, 'no notification is a card of its own')
    check(any('Told phone, email' in m for m in story['marks']),
          'an escalation carries the mark of whom it told: %s' % story['marks'])
    did = story['did']
    check(any('paused the print' in d for d in did) and not any('--actor' in d for d in did),
          'what the agent did is told by name, its command lines folded: ' + ' | '.join(did).replace('\n', '; '))
    ended = [s for s in story['sessions'] if 'running for' not in s]
    check(ended and all('claude-code' in s and 'answered' in s and 'US$' in s for s in ended),
          'each turn has one session line with its tool, outcome and cost: ' + ended[0])
    # Ids break at their hyphens alone: where a line ends inside one, it ends after a hyphen.
    broken = driver.execute_script("""
        const broken = [];
        for (const id of document.querySelectorAll('#print .id')) {
          const text = id.firstChild;
          if (!text || text.nodeType !== Node.TEXT_NODE) continue;
          const range = document.createRange();
          let top = null;
          for (let i = 0; i < text.length; i++) {
            range.setStart(text, i);
            range.setEnd(text, i + 1);
            const rect = range.getBoundingClientRect();
            if (top !== null && rect.top > top + 2 && text.data[i - 1] !== '-') broken.push(text.data);
            top = rect.top;
          }
        }
        return broken;""")
    check(not broken, 'no id breaks mid-word at %s: %s' % (name, broken))
    check('This print\'s turns' in text_of(driver, 'print-spending') and
          'last 24 hours' in text_of(driver, 'day-spending'),
          'what the turns cost is on the page: ' + text_of(driver, 'day-spending'))
    errors = [e for e in console_errors(driver) if not not_built_yet(args, e)]
    check(not errors, 'no console error on load: %s' % errors)
    if args.screenshot:
        driver.save_screenshot(os.path.join(args.screenshot, 'page-%s.png' % name))


def prints_list(args, driver):
    """What needs a person comes first, with its picture; a quiet list is not rebuilt."""
    driver.find_element(By.ID, 'back').click()
    row = wait_for(driver, 'the print is listed with its picture', lambda d: d.execute_script(
        "const r = document.querySelector('#print-list > li');"
        "const i = r && r.querySelector('img');"
        "return i && i.complete && i.naturalWidth > 0 && r.querySelector('.state-word').textContent ? r : null"))
    rows = driver.execute_script(
        "return [...document.querySelectorAll('#print-list > li')].map(r => [r.dataset.row, r.dataset.needs || ''])")
    check(rows[0] == [args.print_id, 'yes'] and len(rows) >= 2 and all(needs == '' for _, needs in rows[1:]),
          'the print waiting for a person comes first, marked, before the others: %s' % rows)
    word = row.find_element(By.CSS_SELECTOR, '.state-word').text
    check(word.lower() == 'paused, waiting for you', 'it says its state in words: ' + word)
    check('The agent asks' in row.text, 'it says what the agent asks')
    bar = driver.execute_script("return document.querySelector('#print-list > li progress:not([hidden])') !== null")
    check(bar, 'it shows its progress as a bar')
    driver.execute_script("document.querySelector('#print-list > li').dataset.kept = 'yes';"
                          "document.querySelector('#print-list > li .name').dataset.kept = 'yes'")
    time.sleep(6)
    check(driver.execute_script(
        "const r = document.querySelector('#print-list > li');"
        "return r.dataset.kept === 'yes' && r.querySelector('.name').dataset.kept === 'yes'"),
        'three rounds of reads later the list holds the same elements, not rebuilt')


def no_room(args):
    """The state directory with no room: the first screen says the print is
    not supervised, and why, and marks it as needing a person."""
    driver = browser()
    try:
        driver.get(args.server + '/')
        sign_in(driver, args.credential)
        listed = "document.querySelector('#print-list > li[data-row=\"%s\"]')" % args.print_id
        wait_for(driver, 'the print is listed', lambda d: d.execute_script('return ' + listed))
        try:
            row = wait_for(driver, 'the print is listed as not supervised', lambda d: d.execute_script(
                "const r = %s; return r.querySelector('.state-word').textContent.includes('no room') ? r : null"
                % listed))
        except Failed as failed:
            raise Failed('%s; it says: %s; the list says: %s' % (failed, driver.execute_script('return %s.innerText' % listed), text_of(driver, 'prints-said')))
        word = row.find_element(By.CSS_SELECTOR, '.state-word').text
        check(word.lower() == 'not supervised: no room', 'its state says so in words: ' + word)
        why = row.find_element(By.CSS_SELECTOR, '.why').text
        check('this print is not supervised until there is room' in why, 'it says why: ' + why)
        check(row.get_attribute('data-needs') == 'yes', 'it is marked as needing a person')
    finally:
        driver.quit()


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
        wait_for(driver, 'the state follows', lambda d: text_of(d, 'state-word').lower() == 'paused', seconds=6)
        status = api_get(args, '/v1/prints/%s/status' % args.print_id)
        check(job_state(status) in ('paused', 'pausing'),
              'the state word agrees with the printer, which says %s' % job_state(status))
        # A quiet page reads once every 2 s at most, and its camera once every 5 s.
        start = api_requests(driver)
        time.sleep(6)
        made = api_requests(driver)[len(start):]
        camera = [path for path in made if path.endswith('/camera')]
        check(len(made) - len(camera) <= 3, 'a quiet page reads no more than once every 2 s (%d reads in 6 s)'
              % (len(made) - len(camera)))
        check(len(camera) <= 2, 'and its camera no more than once every 5 s (%d reads in 6 s)' % len(camera))
    finally:
        driver.quit()


def job_state(status):
    """The printer's state of the job, as the status gives it."""
    state = (status.get('job') or {}).get('state')
    if isinstance(state, dict):
        state = state.get('text') or next(iter(state), None)
    return state


def png(width, height, rgb):
    """A picture of one colour, as a camera might send."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    rows = b''.join(b'\x00' + bytes(rgb) * width for _ in range(height))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


def show_the_camera(camera, picture):
    target = urllib.parse.urlsplit(camera)
    connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
    connection.request('POST', '/_fake/frame', body=picture, headers={'Content-Type': 'image/png'})
    status = connection.getresponse().status
    connection.close()
    if status // 100 != 2:
        raise Failed('the fake camera refused a new picture (%d)' % status)


def answer_with(driver, name):
    """Clicks one of the answers and returns what the page said of it."""
    said_before = text_of(driver, 'act-said')
    driver.find_element(By.CSS_SELECTOR, '#answer [data-answer=%s]' % name).click()
    return wait_for(driver, 'the answer "%s" is answered' % name, lambda d: text_of(d, 'act-said')
                    if text_of(d, 'act-said') != said_before and not text_of(d, 'act-said').startswith('Asking')
                    else None, seconds=20)


def answer(args):
    """A waiting print answered from the page: the live camera first, then
    keeping it paused to watch, then carrying on, at a phone's size, where a
    person answers a wait."""
    driver = browser(phone=True)
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        wait_for(driver, 'the print waits', lambda d: text_of(d, 'state-word').lower() == 'paused, waiting for you')
        check(visible(driver, 'banner') and visible(driver, 'answer'), 'the wait and its answers are shown')

        # The live camera: the page's picture follows what the camera sees.
        wait_for(driver, "the camera's picture is shown", lambda d: drawn_picture(d, '#latest-img') and
                 text_of(d, 'latest-said').startswith('The camera'))
        before = driver.execute_script("const i = document.querySelector('#latest-img'); return [i.src, i.naturalWidth]")
        show_the_camera(args.camera, png(5, 4, (250, 200, 0)))
        wait_for(driver, "the camera's new picture is shown", lambda d: d.execute_script(
            "const i = document.querySelector('#latest-img');"
            "return i.complete && i.naturalWidth === 5 && i.naturalHeight === 4 && i.src !== arguments[0]",
            before[0]), seconds=15)
        check(before[1] != 5, "the page drew the camera's new picture, 5 px wide where the last was %d" % before[1])

        # Each reminder sent is a line of its own on the escalation it repeats,
        # above the timeline and in it.
        def reminders(d, where):
            return d.execute_script("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText)",
                                    where + ' [data-kind=agent_assessment] .reminder')
        lines = wait_for(driver, 'two reminders are on the escalation', lambda d: (
            reminders(d, '#waiting') if len(reminders(d, '#waiting')) >= 2 else None), seconds=20)
        check(all(re.fullmatch(r'Reminded email at \S.* that the print still waits for a person\.', line)
                  for line in lines) and len(set(lines)) == len(lines),
              'each reminder says whom it reminded and when: %s' % lines)
        check(reminders(driver, '#timeline')[:2] == lines[:2],
              'the timeline\'s escalation carries them too: %s' % reminders(driver, '#timeline'))
        sent = [e for e in api_get(args, '/v1/prints/%s/history?limit=1000' % args.print_id)['events']
                if e['kind'] == 'notification_sent' and e['payload'].get('notice') == 'reminder']
        check(len(sent) >= len(lines), 'one line for each reminder sent (%d lines, %d sent)' % (len(lines), len(sent)))

        # Keeping it paused to watch: a record alone, nothing for the printer.
        said = answer_with(driver, 'watch')
        check(said.startswith('Done') and 'the alert is acknowledged: keep watching it' in said and
              'nothing is sent to the printer' in said, 'watching says what it did and what it did not: ' + said)
        check('carried it out' not in said and '()' not in said and 'resumed' not in said,
              'and claims nothing reached the printer')
        status = api_get(args, '/v1/prints/%s/status' % args.print_id)
        check(job_state(status) == 'paused', 'the printer stays paused (%s)' % job_state(status))
        # An acknowledgement alone reaches no printer: the wait goes on.
        check('waiting_for_person' in status['print'], 'the server keeps the wait')
        check('The print stays paused, and it waits for you' in said, 'the words tell the wait: ' + said)
        time.sleep(2.5)
        check(visible(driver, 'banner'), 'the banner stays after the page\'s next read')
        recorded = wait_for(driver, 'the acknowledgement is on the timeline', lambda d: [
            e.text for e in d.find_elements(By.CSS_SELECTOR, '#timeline [data-kind=action_executed]')
            if 'keep watching it' in e.text])
        check(all('acknowledged the alert: keep watching it' in text and 'Carried out on the printer' not in text
                  for text in recorded), 'the timeline tells it as a record: ' + recorded[0])

        # Carrying on: the operator's resume, and the acknowledgement with it.
        said = answer_with(driver, 'continue')
        check(said.startswith('Done: the printer took the resume. Done: the alert is acknowledged: let it continue'),
              'carrying on resumes the print and acknowledges the alert: ' + said)
        wait_for(driver, 'the page says it prints', lambda d: text_of(d, 'state-word').lower() == 'printing',
                 seconds=20)
        status = api_get(args, '/v1/prints/%s/status' % args.print_id)
        check(job_state(status) == 'printing' and 'waiting_for_person' not in status['print'],
              'the printer prints and the wait is over (%s)' % job_state(status))
        check(not visible(driver, 'banner'), 'and the page shows no wait')
        errors = console_errors(driver)
        check(not errors, 'no console error: %s' % errors)
    finally:
        driver.quit()


# --- Every button, against a printer that takes its time. ---------------------------

def printer_state(args):
    """What the fake printer says it is doing now ("Pausing", "Paused", ...)."""
    target = urllib.parse.urlsplit(args.printer)
    connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
    connection.request('GET', '/_fake/state')
    answer = connection.getresponse()
    body = answer.read()
    connection.close()
    if answer.status != 200:
        raise Failed('the fake printer did not say its state (%d)' % answer.status)
    return json.loads(body)['state']


def job_commands(args):
    """The commands the printer was sent (POST /api/job), oldest first."""
    commands = []
    with open(args.printer_log) as log:
        for line in log:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get('method') == 'POST' and str(entry.get('path', '')).startswith('/api/job'):
                commands.append(entry.get('body'))
    return commands


def shown_buttons(driver):
    """The action buttons a person can press now, by their names."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#act [data-act]')]"
        ".filter((b) => b.offsetParent !== null).map((b) => b.dataset.act)")


def shown_answers(driver):
    return driver.execute_script(
        "return document.querySelector('#answer').offsetParent === null ? [] :"
        " [...document.querySelectorAll('#answer [data-answer]')]"
        ".filter((b) => b.offsetParent !== null).map((b) => b.dataset.answer)")


def word_beside_printer(args, driver):
    """The page's state word read between two reads of the printer that agree,
    with what the printer said; None when it moved meanwhile."""
    before = printer_state(args)
    word = text_of(driver, 'state-word').lower()
    after = printer_state(args)
    return (word, before) if before == after else None


def follow(args, driver, what, passing, reached, printer_passing, printer_reached, seconds=20):
    """Follows the page's state word from the printer's passing state to where
    it goes: the word says `passing` while the printer says `printer_passing`,
    and `reached` only once the printer says `printer_reached`; an ended
    print is told how it ended at once, never "ended"."""
    seen = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        read = word_beside_printer(args, driver)
        if read:
            word, printer = read
            if not seen or seen[-1] != (word, printer):
                seen.append((word, printer))
            if printer == printer_passing and word.startswith(reached):
                raise Failed('%s: the page says "%s" while the printer still says %s' % (what, word, printer))
            if word.startswith(reached) and printer == printer_reached:
                break
        time.sleep(0.1)
    else:
        raise Failed('within %s s %s: the page went %s' % (seconds, what, seen))
    told = [word for word, _ in seen]
    check(all(word.startswith((passing, reached)) for word in told),
          '%s: the page said nothing but "%s" and "%s": %s' % (what, passing, reached, told))
    check(any(word.startswith(passing) and printer == printer_passing for word, printer in seen),
          '%s: the page said "%s" while the printer said %s, then "%s": %s'
          % (what, passing, printer_passing, reached, seen))


def press(driver, kind, reason=None):
    """Presses an action's button, with the reason field empty or `reason`
    written in it (a cancel's in its confirmation, the one question it
    asks); what the page said of it."""
    field = driver.find_element(By.ID, 'reason')
    field.clear()
    if reason and kind != 'cancel':
        field.send_keys(reason)
    before = text_of(driver, 'act-said')
    asked = len(api_requests(driver))
    driver.find_element(By.CSS_SELECTOR, '#act [data-act=%s]' % kind).click()
    if kind == 'cancel':
        check(visible(driver, 'confirm-cancel') and visible(driver, 'confirm-reason'),
              'cancelling asks to confirm, and offers its reason field there')
        check(not any('/actions/' in path for path in api_requests(driver)[asked:]),
              'nothing is sent before the confirmation')
        if reason:
            driver.find_element(By.ID, 'confirm-reason').send_keys(reason)
        driver.find_element(By.ID, 'cancel-yes').click()
    said = wait_for(driver, 'the %s is answered' % kind, lambda d: text_of(d, 'act-said')
                    if text_of(d, 'act-said') != before and not text_of(d, 'act-said').startswith('Asking')
                    else None, seconds=20)
    check(not said.startswith('Write a reason'), 'the %s asks for no reason: %s' % (kind, said))
    return said


def timeline_texts(driver, kind):
    return driver.execute_script(
        "return [...document.querySelectorAll('#timeline [data-kind=' + arguments[0] + ']')].map((e) => e.innerText)",
        kind)


def recorded(driver, kind, words, what):
    """Waits for an event of `kind` on the timeline whose text holds every one of `words`."""
    return wait_for(driver, what, lambda d: next((t for t in timeline_texts(d, kind)
                                                  if all(w in t for w in words)), None), seconds=10)


def buttons(args):
    """Pause, Resume, Look now and Cancel… on a print no one is asked about,
    against a printer that takes its time: what the printer did, what the
    page said at each step, and the timeline's records."""
    driver = browser()
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        wait_for(driver, 'the print opens printing', lambda d: text_of(d, 'state-word').lower() == 'printing')
        check(shown_buttons(driver) == ['pause', 'cancel'], 'a printing print offers Pause and Cancel…: %s'
              % shown_buttons(driver))
        sent = len(job_commands(args))

        # Pause, with the reason field empty: one tap.
        said = press(driver, 'pause')
        check(said.startswith('Done: the printer took the pause.') and 'Refused' not in said,
              'the pause is told as taken: ' + said)
        check('The printer says it is pausing…' in said and printer_state(args) == 'Pausing',
              'and where the printer is: on its way (%s): %s' % (printer_state(args), said))
        check(len(job_commands(args)) == sent + 1, 'one command reached the printer')
        wait_for(driver, 'the page says pausing', lambda d: text_of(d, 'state-word').lower() == 'pausing…')
        check(shown_buttons(driver) == ['cancel'], 'a printer pausing can still be cancelled, nothing else: %s'
              % shown_buttons(driver))
        follow(args, driver, 'the pause', 'pausing…', 'paused', 'Pausing', 'Paused')
        wait_for(driver, 'a paused print offers Resume and Cancel…',
                 lambda d: shown_buttons(d) == ['resume', 'cancel'])
        # The outcome line keeps what the pause did and follows the printer.
        said = wait_for(driver, 'the outcome line follows the printer to paused', lambda d: text_of(d, 'act-said')
                        if 'The print stays paused.' in text_of(d, 'act-said') else None, seconds=5)
        check(said.startswith('Done: the printer took the pause.') and 'pausing' not in said,
              'under "paused" the outcome line no longer says pausing: ' + said)
        requested = recorded(driver, 'action_requested', ['The operator asked to pause the print'],
                             'the pause is on the timeline with who asked')
        check('Pause pressed on the page' in requested, 'and why: the button pressed: ' + requested)

        # Resume.
        said = press(driver, 'resume', 'from the page: resume')
        check(said.startswith('Done: the printer took the resume.') and 'Refused' not in said,
              'the resume is told as taken: ' + said)
        check('The printer says it is resuming…' in said, 'and the printer on its way: ' + said)
        check(len(job_commands(args)) == sent + 2, 'one more command reached the printer')
        follow(args, driver, 'the resume', 'resuming…', 'printing', 'Resuming', 'Printing')
        wait_for(driver, 'a printing print offers Pause and Cancel… again',
                 lambda d: shown_buttons(d) == ['pause', 'cancel'])
        recorded(driver, 'action_requested', ['The operator asked to resume the print',
                                              'Resume pressed on the page: from the page: resume'],
                 'the resume is on the timeline with the button and the reason written')

        # Look now: a picture, and nothing for the printer.
        looks = len(timeline_texts(driver, 'camera_look'))
        driver.find_element(By.ID, 'look').click()
        said = wait_for(driver, 'the look is answered', lambda d: text_of(d, 'act-said')
                        if text_of(d, 'act-said').startswith(('Looked', 'The look')) else None)
        check(said.startswith('Looked'), 'the look is told as done: ' + said)
        wait_for(driver, 'the look is on the timeline', lambda d: len(timeline_texts(d, 'camera_look')) > looks)
        check(printer_state(args) == 'Printing' and len(job_commands(args)) == sent + 2,
              'a look sends the printer nothing (%s)' % printer_state(args))

        # Cancel…, with nothing written: its one confirmation, then the cancel.
        said = press(driver, 'cancel')
        check(said.startswith('Done: the printer took the cancel.') and 'Refused' not in said,
              'the cancel is told as taken: ' + said)
        check('The printer says it is cancelling…' in said, 'and the printer on its way: ' + said)
        check(len(job_commands(args)) == sent + 3 and 'cancel' in str(job_commands(args)[-1]),
              'the cancel reached the printer: %s' % job_commands(args)[-1])
        wait_for(driver, 'the page says cancelling', lambda d: text_of(d, 'state-word').lower() == 'cancelling…')
        check(shown_buttons(driver) == [], 'a print being cancelled offers none of Pause, Resume, Cancel…: %s'
              % shown_buttons(driver))
        follow(args, driver, 'the cancel', 'cancelling…', 'cancelled', 'Cancelling', 'Operational')
        status = api_get(args, '/v1/prints/%s/status' % args.print_id)
        check('ended_at' in status['print'], 'the print is ended')
        said = wait_for(driver, 'the outcome line follows the print to its end', lambda d: text_of(d, 'act-said')
                        if text_of(d, 'act-said').endswith('The print is cancelled.') else None, seconds=5)
        check(said.startswith('Done: the printer took the cancel.') and 'cancelling' not in said,
              'the outcome line says the print is cancelled: ' + said)
        recorded(driver, 'action_requested', ['The operator asked to cancel the print', 'Cancel pressed on the page'],
                 'the cancel is on the timeline with the button pressed')
        check(shown_buttons(driver) == [], 'an ended print offers none of Pause, Resume, Cancel…: %s'
              % shown_buttons(driver))
        recorded(driver, 'print_ended', ['cancelled'], 'the end is on the timeline, cancelled')
        no_field_names(driver)
        errors = console_errors(driver)
        check(not errors, 'no console error: %s' % errors)
    finally:
        driver.quit()


PAGE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'halvora-server', 'page', 'page.js')
# Kinds whose cards quote words from outside on purpose: the agent's, the
# policy's own name for a refusal, a peer's failure.
QUOTING_KINDS = {'agent_assessment', 'action_rejected', 'port_failure', 'alert_not_supervised', 'print_untracked',
                 'notification_failed'}
FIELD_NAME = re.compile(r'\b[a-z]+_[a-z0-9_]+\b|\b[A-Z][a-z]+ s\b')


def worded_kinds():
    """The kinds the page tells in words of its own: the cases of its
    `describe`, read from the page's script, so that a kind given words is
    checked without being listed here."""
    with open(PAGE_SCRIPT) as script:
        source = script.read()
    body = source[source.index('function describe('):]
    body = body[:body.index('\n  }\n')]
    kinds = set(re.findall(r"case '([a-z_]+)':", body))
    if len(kinds) < 20:
        raise Failed('the page\'s `describe` was not found in %s' % PAGE_SCRIPT)
    return sorted(kinds - QUOTING_KINDS)


def no_field_names(driver):
    """No card on the timeline is a kind the page has no words for, told as
    its record's members ("Recorded: preflight checked." over "Preflight
    tools 1 verdict: unchecked."); no card of a kind with words of its own
    shows a record's member names ("Waited s 0", "Outcome print_adopted"),
    unfolded, nor does any turn's line."""
    cards = driver.execute_script(
        "const kinds = arguments[0];"
        "const said = (e) => [...e.children].filter((c) => c.tagName !== 'DETAILS').map((c) => c.innerText).join('\\n');"
        "return [...document.querySelectorAll('#timeline [data-kind], #timeline .session-line')]"
        ".map((e) => [e.dataset.kind || 'turn', e.classList.contains('session-line') ? e.innerText : said(e),"
        " e.classList.contains('session-line') || kinds.includes(e.dataset.kind)])", worded_kinds())
    unworded = [(kind, text) for kind, text, _ in cards
                if text.startswith('Recorded: ' + kind.replace('_', ' ') + '.')]
    check(cards and not unworded, 'every one of the timeline\'s %d cards is told in words of its own: %s'
          % (len(cards), unworded[:3]))
    found = [(kind, text) for kind, text, worded in cards if worded and FIELD_NAME.search(text)]
    check(not found, 'and none shows member names: %s' % found[:3])


def fake_printer(args, route, body):
    """Steers the fake printer through its control routes."""
    target = urllib.parse.urlsplit(args.printer)
    connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
    connection.request('POST', '/_fake/' + route, body=json.dumps(body),
                       headers={'Content-Type': 'application/json'})
    answer = connection.getresponse()
    text = answer.read()
    connection.close()
    if answer.status // 100 != 2:
        raise Failed('the fake printer refused %s (%d): %s' % (route, answer.status, text))


def starting(args):
    """A printer that takes its time to start a job: the page says
    "starting…" while it says `Starting`, and "printing" only once it
    prints; meanwhile it can be cancelled, not paused."""
    fake_printer(args, 'job', {'file': 'benchy.gcode', 'state': 'Starting', 'starting_s': 12})
    driver = browser()
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        wait_for(driver, 'the page says starting', lambda d: text_of(d, 'state-word').lower() == 'starting…')
        check(printer_state(args) == 'Starting', 'while the printer says Starting')
        check(shown_buttons(driver) == ['cancel'], 'a print starting can be cancelled, not paused: %s'
              % shown_buttons(driver))
        follow(args, driver, 'the start', 'starting…', 'printing', 'Starting', 'Printing')
        wait_for(driver, 'a printing print offers Pause and Cancel…',
                 lambda d: shown_buttons(d) == ['pause', 'cancel'])
        errors = console_errors(driver)
        check(not errors, 'no console error: %s' % errors)
    finally:
        driver.quit()


def restarted(args):
    """A print the server took up again after a restart, and a look at the
    camera: each told in words, none as the record's member names; then the
    address of a print the server does not know, which offers nothing; at a
    phone's size."""
    driver = browser(phone=True)
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        wait_for(driver, 'the restart is on the timeline', lambda d: timeline_texts(d, 'startup_reconciliation'))
        looks = len(timeline_texts(driver, 'camera_look'))
        driver.find_element(By.ID, 'look').click()
        wait_for(driver, 'the look is on the timeline', lambda d: len(timeline_texts(d, 'camera_look')) > looks)
        no_field_names(driver)
        card = timeline_texts(driver, 'startup_reconciliation')[0]
        check(card.startswith('The server started again') and 'still open on the printer' in card,
              'the restart is told in words: ' + card.replace('\n', ' / '))
        look = wait_for(driver, "the look tells the camera's picture taken for it: %s" % timeline_texts(driver, 'camera_look'),
                        lambda d: next((t for t in timeline_texts(d, 'camera_look')
                                        if "The camera's picture was taken for it." in t), None), seconds=5)
        check('handed' not in look,
              'the operator\'s look says what happened, and hands the agent nothing: ' + look.replace('\n', ' / '))
        preflight = timeline_texts(driver, 'preflight_checked')
        check(preflight and preflight[0].startswith('The filament was checked before the start: not checked') and
              'Tool 0: no spool is loaded: not checked.' in preflight[0] and
              'Tool 1: spool PLA black holds 120 g; the file needs 40 g and 5 g to spare: enough filament.'
              in preflight[0], 'the start\'s preflight reads as sentences: %s' % [t.replace('\n', ' / ') for t in preflight])
        started = timeline_texts(driver, 'print_started')
        check(any('Loaded: spool PLA black on tool 1.' in t for t in started),
              'the start names its spool as its preflight does: %s' % [t.replace('\n', ' / ') for t in started])
        errors = [e for e in console_errors(driver) if not not_built_yet(args, e)]
        check(not errors, 'no console error: %s' % errors)

        # The address of a print the server does not know: said so, with
        # nothing to press.
        unknown = '0190f0e4-7c3a-7b2e-9f00-0000000000ff'
        driver.get(args.server + '/prints/' + unknown + '#credential=' + args.credential)
        wait_for(driver, 'the page says it knows no such print',
                 lambda d: 'knows no print ' + unknown in text_of(d, 'print-said'))
        check(shown_buttons(driver) == [] and not visible(driver, 'look'),
              'a print the server does not know offers no button: %s' % shown_buttons(driver))
    finally:
        driver.quit()


def answered_once(driver, asked):
    """Whether an answer was one request: `/answer` once, no single action."""
    made = api_requests(driver)[asked:]
    return len([p for p in made if p.endswith('/answer')]) == 1 and not any('/actions/' in p for p in made), made


def keep_and_resume(args):
    """A waiting print's answers on a printer that takes its time: keeping it
    paused keeps the wait and sends nothing; resuming it resumes and
    acknowledges the alert; a new alert's turn then pauses it again, which
    the outcome line tells, and the page offers the wait's answers alone."""
    driver = browser(phone=True)
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        wait_for(driver, 'the print waits', lambda d: text_of(d, 'state-word').lower() == 'paused, waiting for you')
        check(shown_answers(driver) == ['continue', 'watch', 'stop'], 'the three answers are offered: %s'
              % shown_answers(driver))
        check(shown_buttons(driver) == [], 'and no second button for any of them: %s' % shown_buttons(driver))
        sent = len(job_commands(args))

        # Look now: a person looks before deciding, and the print still waits.
        looks = len(timeline_texts(driver, 'camera_look'))
        driver.find_element(By.ID, 'look').click()
        said = wait_for(driver, 'the look is answered', lambda d: text_of(d, 'act-said')
                        if text_of(d, 'act-said').startswith(('Looked', 'The look')) else None)
        check(said.endswith('A look is no answer: the print still waits for yours.'),
              'the look says the print still waits: ' + said)
        wait_for(driver, 'the look is on the timeline', lambda d: len(timeline_texts(d, 'camera_look')) > looks)
        status = api_get(args, '/v1/prints/%s/status' % args.print_id)
        check('waiting_for_person' in status['print'], 'the server keeps the wait after a look')
        check(text_of(driver, 'state-word').lower() == 'paused, waiting for you' and
              shown_answers(driver) == ['continue', 'watch', 'stop'],
              'the page still asks for an answer after a look: %s %s'
              % (text_of(driver, 'state-word'), shown_answers(driver)))
        check(not timeline_texts(driver, 'print_wait_ended'), 'and no end of the wait is on the timeline')

        asked = len(api_requests(driver))
        said = answer_with(driver, 'watch')
        once, made = answered_once(driver, asked)
        check(once, 'keeping it paused is one request: %s' % made)
        check(said.startswith('Done: the alert is acknowledged: keep watching it') and
              'nothing is sent to the printer' in said and 'Refused' not in said,
              'keeping it paused says what it did and what it did not: ' + said)
        check('The print stays paused, and it waits for you' in said, 'and that it still waits: ' + said)
        status = api_get(args, '/v1/prints/%s/status' % args.print_id)
        check('waiting_for_person' in status['print'], 'the server keeps the wait')
        check(printer_state(args) == 'Paused' and len(job_commands(args)) == sent,
              'the printer was sent nothing and stays paused (%s)' % printer_state(args))
        time.sleep(2.5)
        check(visible(driver, 'banner') and 'waiting for you' in text_of(driver, 'state-word'),
              'the page still shows the wait: ' + text_of(driver, 'state-word'))
        record = recorded(driver, 'action_executed', ['keep watching it'], 'the acknowledgement is on the timeline')
        check('Carried out on the printer' not in record, 'told as a record: ' + record)
        recorded(driver, 'action_requested', ['acknowledge the alert: keep watching it',
                                              'Keep it paused pressed on the page'],
                 'recorded with the button pressed, the reason field empty')

        asked = len(api_requests(driver))
        said = answer_with(driver, 'continue')
        once, made = answered_once(driver, asked)
        check(once, 'resuming it is one request: %s' % made)
        check(said.startswith('Done: the printer took the resume. Done: the alert is acknowledged: let it continue'),
              'carrying on resumes the print and acknowledges the alert, each told: ' + said)
        check('Refused' not in said, 'nothing is told as refused')
        check(len(job_commands(args)) == sent + 1, 'one command reached the printer')
        if args.printer_takes_no_time:
            wait_for(driver, 'the page says printing', lambda d: text_of(d, 'state-word').lower() == 'printing')
        else:
            follow(args, driver, 'the resume', 'resuming…', 'printing', 'Resuming', 'Printing')
        status = api_get(args, '/v1/prints/%s/status' % args.print_id)
        check('waiting_for_person' not in status['print'], 'the wait is over')
        check(not visible(driver, 'banner') and shown_answers(driver) == [], 'and the page asks nothing more')
        recorded(driver, 'action_executed', ['let it continue'], 'the acknowledgement is on the timeline')
        recorded(driver, 'action_requested', ['The operator asked to resume the print', 'Resume it pressed on the page'],
                 'the resume too, with the button pressed')
        recorded(driver, 'print_wait_ended', ['No longer waiting for a person, within a minute'],
                 'the wait\'s end says how long it lasted, as the server writes it')
        no_field_names(driver)

        # A new alert: its turn pauses the print and escalates again.
        watch_offers(driver)
        post_alert(args)
        wait_for(driver, 'the print waits again', lambda d: text_of(d, 'state-word').lower() == 'paused, waiting for you'
                 and shown_answers(d) == ['continue', 'watch', 'stop'], seconds=60)
        offered = driver.execute_script('return window.offered')
        answers = [o['answers'] for o in offered if o['answers']]
        check(not any(name in a for a in answers for name in ('Let it print', 'Keep watching')),
              'no "Let it print" or "Keep watching" was offered on the way to the wait: %s' % offered)
        check(not any(o['answers'] and 'pause' in o['buttons'] for o in offered),
              'no Pause beside the answers: %s' % offered)
        check(all(set(a) <= {'Resume it', 'Keep it paused', 'Stop it…'} for a in answers),
              'the wait\'s answers are the first offered, none renamed since: %s' % answers)
        said = wait_for(driver, 'the outcome line tells the agent\'s pause', lambda d: text_of(d, 'act-said')
                        if 'The agent paused it again at ' in text_of(d, 'act-said') else None, seconds=10)
        check(said.startswith('Done: the printer took the resume.') and 'stays paused' not in said,
              'the outcome line says what the answer did, then who paused it since: ' + said)
        errors = console_errors(driver)
        check(not errors, 'no console error: %s' % errors)
    finally:
        driver.quit()


def watch_offers(driver):
    """From now on, each set of buttons and answers the page offers, as it
    draws them, in `window.offered`: a set drawn for a moment is kept too."""
    driver.execute_script("""
        window.offered = [];
        const shown = (selector) => [...document.querySelectorAll(selector)]
          .filter((b) => b.offsetParent !== null);
        const note = () => {
          const answers = document.querySelector('#answer').offsetParent === null ? []
            : shown('#answer [data-answer]').map((b) => b.textContent.trim());
          const now = { buttons: shown('#act [data-act]').map((b) => b.dataset.act), answers,
                        word: document.querySelector('#state-word').textContent };
          const last = window.offered[window.offered.length - 1];
          if (!last || JSON.stringify(last) !== JSON.stringify(now)) window.offered.push(now);
        };
        note();
        new MutationObserver(note).observe(document.body,
          { subtree: true, childList: true, attributes: true, characterData: true });""")


def post_alert(args):
    """A failure alert, posted as Obico posts it."""
    target = urllib.parse.urlsplit(args.alert_url)
    connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
    connection.request('POST', target.path, body=args.alert_body.encode(),
                       headers={'x-halvora-token': args.alert_token, 'Content-Type': 'application/json'})
    answer = connection.getresponse()
    text = answer.read()
    connection.close()
    if answer.status != 202:
        raise Failed('the alert was refused (%d): %s' % (answer.status, text))


def cancel_at_once(args):
    """Cancel… on a printer that cancels at once: the page goes from
    printing to "cancelled", never "ended" or the printer's idle word first."""
    driver = browser(phone=True)
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        wait_for(driver, 'the print opens printing', lambda d: text_of(d, 'state-word').lower() == 'printing')
        wait_for(driver, 'a look\'s turn runs', lambda d: any(
            e['kind'] == 'turn_started' for e in api_get(args, '/v1/prints/%s/history?limit=100' % args.print_id)[
                'events']), seconds=30)
        driver.execute_script("""
            window.told = [];
            const note = () => {
              const now = [document.querySelector('#state-word').textContent,
                           document.querySelector('#act-said').textContent];
              const last = window.told[window.told.length - 1];
              if (!last || last[0] !== now[0] || last[1] !== now[1]) window.told.push(now);
            };
            new MutationObserver(note).observe(document.body,
              { subtree: true, childList: true, characterData: true });""")
        said = press(driver, 'cancel')
        check(said.startswith('Done: the printer took the cancel.'), 'the cancel is told as taken: ' + said)
        try:
            wait_for(driver, 'the page says cancelled', lambda d: text_of(d, 'state-word').lower() == 'cancelled')
        except Failed as failed:
            raise Failed('%s; it said %s' % (failed, driver.execute_script('return window.told')))
        told = driver.execute_script('return window.told')
        check(not any(word.lower() == 'ended' or 'operational' in line for word, line in told),
              'the page never said "ended" nor the printer\'s idle word on the way: %s' % told)
        check(text_of(driver, 'act-said').endswith('The print is cancelled.'),
              'the outcome line says the print is cancelled: ' + text_of(driver, 'act-said'))
        errors = console_errors(driver)
        check(not errors, 'no console error: %s' % errors)
    finally:
        driver.quit()


def found_paused(args):
    """An agent's pause refused for its interval on a print it had paused:
    the page tells what it did as the messages do, that it found the print
    paused, never that the policy refused it."""
    driver = browser()
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        said = wait_for(driver, 'both assessments are on the timeline', lambda d: (
            timeline_texts(d, 'agent_assessment') if len(timeline_texts(d, 'agent_assessment')) == 2 else None))
        check(any('found the print was already paused' in text for text in said),
              'one assessment says the agent found the print paused: %s' % said)
        check(all('refused' not in text for text in said), 'and none says the pause was refused: %s' % said)
        errors = console_errors(driver)
        check(not errors, 'no console error: %s' % errors)
    finally:
        driver.quit()


def key_refused(args):
    """A turn whose key the provider refused: at a laptop's and a phone's
    size the first screen says so and what to do, above the buttons; the
    turn's line and the failure's card say what to do before the tool's
    words; a later turn answered takes the notice away."""
    drivers = {}
    try:
        for size, phone, name in ((WIDE, False, 'wide'), (PHONE, True, 'phone')):
            driver = drivers[name] = browser(phone=phone, size=size)
            driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
            said = read_shown(driver, 'the refused key is told at %s' % name, '#key-refused:not([hidden])')['text']
            check('key was refused' in said and 'ANTHROPIC_API_KEY' in said and 'systemctl edit halvora' in said,
                  'the notice says the key was refused and what to do at %s: %s' % (name, said.replace('\n', ' / ')))
            check('Invalid API key' not in said, 'the notice leaves the tool\'s words to the timeline')
            check(in_first_screen(driver, '#key-refused'), 'the notice is on the first screen at %s' % name)
            above = driver.execute_script(
                "const top = (s) => document.querySelector(s).getBoundingClientRect().top;"
                "return top('#key-refused') < top('#act')")
            check(above, 'the notice is above the buttons at %s' % name)
            line = read_shown(driver, 'the failed turn is on the timeline', '#timeline li.turn.failed')['text']
            advice, words = line.find('ANTHROPIC_API_KEY'), line.find('Invalid API key')
            check(0 <= advice < words, 'the turn\'s line says what to do before the tool\'s words: ' + line)
            check(line.count('ANTHROPIC_API_KEY') == 1, 'and says it once: ' + line)
            card = recorded(driver, 'port_failure', ['Something failed', 'Invalid API key'],
                            'the failed turn\'s card is on the timeline')
            advice, words = card.find('ANTHROPIC_API_KEY'), card.find('Invalid API key')
            check(0 <= advice < words, 'the failure\'s card says what to do before the tool\'s words: ' + card)
            errors = console_errors(driver)
            check(not errors, 'no console error at %s: %s' % (name, errors))
        post_alert(args)
        for name, driver in drivers.items():
            wait_for(driver, 'the notice goes once a turn is answered at %s' % name,
                     lambda d: not visible(d, 'key-refused'), seconds=120)
    finally:
        for driver in drivers.values():
            driver.quit()


def key_refused_before(args):
    """A refused key's turn recorded while its cause ended with what to do:
    the turn's line still says what to do first, and once."""
    driver = browser()
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        line = read_shown(driver, 'the failed turn is on the timeline', '#timeline li.turn.failed')['text']
        advice, words = line.find('ANTHROPIC_API_KEY'), line.find('Invalid API key')
        check(0 <= advice < words, 'the turn\'s line says what to do before the tool\'s words: ' + line)
        check(line.count('ANTHROPIC_API_KEY') == 1, 'and says it once: ' + line)
        errors = console_errors(driver)
        check(not errors, 'no console error: %s' % errors)
    finally:
        driver.quit()


def stop(args):
    """"Stop it…" on a waiting print, against a printer that cancels for
    seconds: the cancel and the acknowledgement are both recorded and told,
    and the page follows the printer to the print's end."""
    driver = browser()
    try:
        driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
        wait_for(driver, 'the print waits', lambda d: text_of(d, 'state-word').lower() == 'paused, waiting for you')
        check(shown_buttons(driver) == [], 'a waiting print offers its answers and no Cancel… beside Stop it…: %s'
              % shown_buttons(driver))
        sent = len(job_commands(args))
        before = text_of(driver, 'act-said')
        asked = len(api_requests(driver))
        driver.find_element(By.CSS_SELECTOR, '#answer [data-answer=stop]').click()
        check(visible(driver, 'confirm-cancel') and 'the alert is acknowledged with it' in text_of(driver, 'confirm-said'),
              'stopping asks to confirm: ' + text_of(driver, 'confirm-said'))
        # The reason is written where the stop is confirmed.
        driver.find_element(By.ID, 'confirm-reason').send_keys('strands everywhere')
        driver.find_element(By.ID, 'cancel-yes').click()
        said = wait_for(driver, 'the answer is told', lambda d: text_of(d, 'act-said')
                        if text_of(d, 'act-said') not in (before, '') and not text_of(d, 'act-said').startswith('Asking')
                        else None, seconds=20)
        check(said.startswith('Done: the printer took the cancel. Done: the alert is acknowledged: stop it'),
              'both steps are told as done: ' + said)
        check('Refused' not in said and 'nothing reached the printer' not in said, 'and nothing as refused')
        if not args.printer_takes_no_time:
            check('The printer says it is cancelling…' in said, 'with the printer on its way: ' + said)
        once, made = answered_once(driver, asked)
        check(once, 'stopping is one request: %s' % made)
        commands = job_commands(args)
        check(len(commands) == sent + 1 and 'cancel' in str(commands[-1]), 'the cancel reached the printer: %s' % commands[sent:])
        if not args.printer_takes_no_time:
            wait_for(driver, 'the page says cancelling', lambda d: text_of(d, 'state-word').lower().startswith('cancelling…'))
            check(shown_buttons(driver) == [] and shown_answers(driver) == [],
                  'a print being cancelled offers no button and no answer: %s %s'
                  % (shown_buttons(driver), shown_answers(driver)))
        recorded(driver, 'action_executed', ['stop it'], 'the acknowledgement is on the timeline')
        check(not timeline_texts(driver, 'action_rejected'), 'and nothing was refused')
        if args.printer_takes_no_time:
            # Over before the acknowledgement: both are still carried out, and
            # the page goes straight to how the print ended.
            wait_for(driver, 'the page says cancelled', lambda d: text_of(d, 'state-word').lower() == 'cancelled')
        else:
            follow(args, driver, 'the stop', 'cancelling…', 'cancelled', 'Cancelling', 'Operational')
        recorded(driver, 'print_ended', ['cancelled'], 'the end is on the timeline, cancelled')
        check(shown_buttons(driver) == [] and shown_answers(driver) == [], 'an ended print offers nothing to press')
        recorded(driver, 'action_requested', ['The operator asked to cancel the print',
                                              'Stop it pressed on the page: strands everywhere'],
                 'the stop is recorded with the button and the reason written in its confirmation')
        errors = console_errors(driver)
        check(not errors, 'no console error: %s' % errors)
    finally:
        driver.quit()


def between_looks(args):
    """The print's events other than looks that fall among its looks, in the
    page's order (receive time, then id): what splits their run in two."""
    def key(event):
        match = re.match(r'^([^.Z]*)(?:\.(\d+))?Z$', event['received_at'])
        return ((match.group(1) + '.' + (match.group(2) or '').ljust(9, '0')) if match
                else event['received_at'], event['id'])
    events = sorted(api_get(args, '/v1/prints/%s/history?limit=1000' % args.print_id)['events'], key=key)
    at = [i for i, e in enumerate(events) if e['kind'] == 'periodic_observation']
    if not at:
        return 'no look was read'
    return ['%s %s at %s' % (e['kind'], e['id'], e['received_at'])
            for e in events[at[0]:at[-1]] if e['kind'] != 'periodic_observation'] + \
        ['looks from %s to %s' % (events[at[0]]['received_at'], events[at[-1]]['received_at'])]


def long_wait(args):
    """A wait of more looks than a page of the timeline, with the spending
    bound reached: the first screen says both at each size, the assessment
    is read on its own and stays above the timeline, the looks are one line,
    and no read grows with the print."""
    waiting = api_get(args, '/v1/prints/%s/status' % args.print_id)['print']['waiting_for_person']
    assessment = waiting['assessment_event_id']
    for size, phone, name in ((WIDE, False, 'wide'), (PHONE, True, 'phone')):
        driver = browser(phone=phone, size=size)
        try:
            driver.get(args.server + '/prints/' + args.print_id + '#credential=' + args.credential)
            wait_for(driver, 'the first screen at %s is drawn' % name, lambda d: (
                'waiting for you' in text_of(d, 'state-word') and visible(d, 'held') and
                d.find_elements(By.CSS_SELECTOR, '#waiting [data-kind=agent_assessment]') and
                d.find_elements(By.CSS_SELECTOR, '#timeline [data-looks]')), seconds=20)
            width, height = driver.execute_script('return [window.innerWidth, window.innerHeight]')
            check((width, height) == size, 'the viewport is %dx%d' % (width, height))
            check(text_of(driver, 'state-word').lower() == 'paused, waiting for you',
                  'the state word at %s: %s' % (name, text_of(driver, 'state-word')))
            check(waiting['summary'] in text_of(driver, 'banner'), 'the banner says what the agent asks')
            held = text_of(driver, 'held')
            check('spending bound is reached' in held and 'max_cost_usd_per_day' in held,
                  'the bound reached is told with what to do: ' + held.replace('\n', ' / '))
            # Where each thing a person decides with is drawn, measured.
            for selector, what in (('#state-word', 'the state word'), ('#banner', 'the wait\'s assessment'),
                                   ('#answer [data-answer=continue]', 'the answer that resumes it'),
                                   ('#answer [data-answer=watch]', 'the answer that keeps it paused'),
                                   ('#answer [data-answer=stop]', 'the answer that stops it'),
                                   ('#reason', 'the reason field'), ('#held', 'the bound reached')):
                place = driver.execute_script(
                    "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                    "return [Math.round(r.top), Math.round(r.bottom), Math.round(r.left), Math.round(r.right)]",
                    selector)
                check(in_first_screen(driver, selector), '%s is on the first screen at %s (top %d, bottom %d of %d; '
                      'left %d, right %d of %d)' % (what, name, place[0], place[1], height, place[2], place[3], width))
            check(waiting['summary'] in text_of(driver, 'banner-summary'),
                  'the wait\'s assessment is the agent\'s own summary')
            # Money as the server writes it: "US$" and the amount, never a space between.
            spent = text_of(driver, 'day-spending').split(' Reached:')[0]
            check(re.search(r'turns, US\$0\.0[0-9]+, ', spent) and 'the bound is US$0.04 a day' in spent and
                  'US$ ' not in spent,
                  'the cost and the bound are written one way: ' + spent)

            card = read_shown(driver, 'the wait\'s assessment is shown', '#waiting [data-kind=agent_assessment]')
            check(card['data'].get('event') == assessment and waiting['summary'] in card['text'],
                  'the wait\'s own assessment stays above the timeline')
            check(not driver.find_elements(By.CSS_SELECTOR, '#timeline [data-event="%s"]' % assessment),
                  'though it is older than the events the timeline read')
            looks = driver.execute_script(
                "return [...document.querySelectorAll('#timeline [data-kind=periodic_observation]')]"
                ".map((e) => [(e.querySelector('.line') || e).innerText, e.dataset.looks || '1'])")
            check(len(looks) == 1, 'the looks are one item of the timeline (%d)%s'
                  % (len(looks), '' if len(looks) == 1 else '; between them: %s' % between_looks(args)))
            line, count = looks[0][0], int(looks[0][1])
            check(count >= 90 and line.startswith('Looked %d times since ' % count),
                  'told as how many since when: ' + line)
            check(driver.execute_script("return [...document.querySelectorAll('#timeline [data-looks] details')]"
                                        ".every((d) => !d.open)"), 'the rest of them folded')

            reads = [urllib.parse.urlsplit(r) for r in api_requests(driver)]
            history = [r for r in reads if r.path.endswith('/history')]
            limits = [int(urllib.parse.parse_qs(r.query).get('limit', ['1000'])[0]) for r in history]
            check(history and max(limits) <= 100 and not any('before=' in r.query for r in history),
                  'the timeline is read a bounded page at a time, never paged through: %s'
                  % [r.path + '?' + r.query for r in history])
            check(any('kinds=agent_assessment' in r.query for r in history), 'the assessment by a read of its own')
            errors = console_errors(driver)
            check(not errors, 'no console error at %s: %s' % (name, errors))

            if name == 'wide':
                driver.find_element(By.ID, 'back').click()
                row = wait_for(driver, 'the print is listed with its state', lambda d: d.execute_script(
                    "const r = document.querySelector('#print-list > li[data-row=\"' + arguments[0] + '\"]');"
                    "return r && r.querySelector('.state-word').textContent ? r : null", args.print_id))
                word = row.find_element(By.CSS_SELECTOR, '.state-word').text
                check(word.lower() == 'paused, waiting for you' and 'spending bound is reached' in row.text,
                      'the list says the wait and the bound: %s / %s' % (word, row.text.replace('\n', ' / ')))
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
            assessment = read_shown(driver, 'the assessment is shown', '#timeline [data-kind=agent_assessment]')
            check(args.summary in assessment['text'], 'the hostile summary is shown as its characters')
            # The title comes with the print's status, a fetch of its own
            # beside the timeline's: until then it is the print's number.
            title = wait_for(driver, "the print's status is drawn", lambda d: (
                lambda shown: shown if shown != 'Print ' + args.print_id else None)(
                    d.find_element(By.ID, 'print-title').text))
            check(title == args.file_name, 'the hostile file name is the title, as text: ' + title)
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
                # Every button shown: a printing print's Pause, and its answers
                # to the alert, whose Stop it… stands for Cancel….
                offered = shown_buttons(driver)
                check(offered == ['pause'] and 'stop' in shown_answers(driver),
                      'a printing print after an alert offers Pause and its answers: %s %s'
                      % (offered, shown_answers(driver)))
                for wanted in ['reason'] + offered + ['look']:
                    check(wanted in reached, 'the keyboard reaches %s' % wanted)
        finally:
            driver.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('scenario', choices=['demo', 'screen', 'live', 'hostile', 'answer', 'long-wait',
                                             'buttons', 'keep-and-resume', 'stop', 'starting', 'restarted',
                                             'cancel-at-once', 'no-room', 'found-paused',
                                             'key-refused', 'key-refused-before'])
    parser.add_argument('--server', required=True)
    parser.add_argument('--credential', required=True)
    parser.add_argument('--print-id', required=True)
    parser.add_argument('--file-name')
    parser.add_argument('--summary')
    parser.add_argument('--screenshot')
    parser.add_argument('--camera')
    parser.add_argument('--printer')
    parser.add_argument('--printer-log')
    parser.add_argument('--printer-takes-no-time', action='store_true')
    parser.add_argument('--alert-url')
    parser.add_argument('--alert-token')
    parser.add_argument('--alert-body')
    args = parser.parse_args()
    try:
        {'demo': demo, 'screen': screen, 'live': live, 'hostile': hostile,
         'answer': answer, 'long-wait': long_wait, 'buttons': buttons, 'keep-and-resume': keep_and_resume,
         'stop': stop, 'starting': starting, 'restarted': restarted,
         'cancel-at-once': cancel_at_once, 'no-room': no_room, 'found-paused': found_paused,
         'key-refused': key_refused, 'key-refused-before': key_refused_before}[args.scenario](args)
    except Failed as failure:
        print('FAILED: ' + str(failure), flush=True)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
