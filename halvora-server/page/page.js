// The operator's page. Everything it shows comes from the server's /v1 API,
// read with the operator's credential, which lives in this script's memory
// alone: no cookie, no storage, and out of the address as soon as it is read.
// Every text from outside (the printer, Obico, the agent, file names) is put
// in as text, never as markup.
'use strict';

(() => {
  const kTick = 2000;     // one read per tick, at most
  const kPage = 100;      // events per read
  // The server's root, however deep the page was opened and under whatever
  // prefix a proxy serves it: taken once, before the address changes.
  const root = new URL(document.baseURI);

  const state = {
    credential: null,
    view: null,        // 'prints' or 'print'
    printId: null,
    generation: 0,     // bumped on every view change: late answers of an old view are dropped
    timer: null,
    events: new Map(), // id -> event
    cursor: null,      // the newest event written that this page has read
    oldest: null,      // the oldest event loaded, for the next older page
    statusDue: false,
    latestAlert: null,
    pictures: new Map(), // image id -> blob: URL (or a promise of one)
  };

  const $ = (id) => document.getElementById(id);

  // An element with attributes and children; strings become text nodes.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name === 'class') node.className = value;
      else node.setAttribute(name, value === true ? '' : String(value));
    }
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function say(id, text, tone) {
    const node = $(id);
    node.textContent = text || '';
    node.className = 'said' + (tone ? ' ' + tone : '');
  }

  // --- Talking to the API. --------------------------------------------------

  class Stopped extends Error {}

  // What the server said in a refusal: its `error` sentence, or its text.
  async function saidBy(response) {
    const text = await response.text();
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed.error === 'string') return parsed.error;
      return parsed;
    } catch (e) {
      return text.trim() || `the server answered ${response.status} and said nothing more`;
    }
  }

  async function api(method, path, body) {
    if (!state.credential) throw new Stopped();
    const generation = state.generation;
    const headers = { Authorization: 'Bearer ' + state.credential, Accept: 'application/json' };
    const init = { method, headers, cache: 'no-store', credentials: 'omit', redirect: 'error',
                   referrerPolicy: 'no-referrer' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(new URL(path, root), init);
    } catch (e) {
      if (e instanceof TypeError && /header/i.test(String(e.message))) {
        credentialRefused('this credential holds characters that an HTTP header cannot carry');
        throw new Stopped();
      }
      throw new Error('the server could not be reached (' + e.message + ')');
    }
    if (response.status === 401) {
      credentialRefused(String(await saidBy(response)));
      throw new Stopped();
    }
    if (generation !== state.generation) throw new Stopped();
    return response;
  }

  async function readJson(path) {
    const response = await api('GET', path);
    if (!response.ok) throw new Error(`the server answered ${response.status}: ${textOf(await saidBy(response))}`);
    return response.json();
  }

  function textOf(value) {
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  // --- The credential. --------------------------------------------------------

  // A refused credential is told and forgotten; nothing is asked again until
  // the operator gives one.
  function credentialRefused(said) {
    state.credential = null;
    stopTicking();
    state.generation++;
    showOnly('sign-in');
    $('forget').hidden = true;
    say('live', '');
    say('sign-in-said', 'The server did not accept this credential: ' + said +
        ' Enter the operator\'s credential again.', 'refused');
    $('credential').value = '';
    $('credential').focus();
  }

  function askForCredential(text) {
    stopTicking();
    state.generation++;
    showOnly('sign-in');
    $('forget').hidden = true;
    say('sign-in-said', text || '');
    $('credential').focus();
  }

  async function useCredential(credential) {
    state.credential = credential;
    say('sign-in-said', 'Checking the credential…');
    try {
      await readJson('v1/prints');
    } catch (e) {
      if (e instanceof Stopped) return;
      say('sign-in-said', 'The server could not be asked: ' + e.message + '. Try again.', 'failed');
      state.credential = null;
      return;
    }
    $('forget').hidden = false;
    say('sign-in-said', '');
    route();
  }

  // --- Views. --------------------------------------------------------------------

  function showOnly(id) {
    for (const section of ['sign-in', 'prints', 'print']) $(section).hidden = section !== id;
  }

  function stopTicking() {
    if (state.timer !== null) clearTimeout(state.timer);
    state.timer = null;
  }

  // One read per tick; the next tick is set once this one's read is answered.
  function tickEvery(read) {
    stopTicking();
    const generation = state.generation;
    const run = async () => {
      state.timer = null;
      if (generation !== state.generation) return;
      if (!document.hidden) {
        try {
          await read();
          say('live', 'Live: read at ' + clock(new Date()));
        } catch (e) {
          if (e instanceof Stopped) return;
          say('live', 'Not live: ' + e.message + '. Asking again in 2 seconds.');
        }
      }
      if (generation === state.generation && state.credential) state.timer = setTimeout(run, kTick);
    };
    state.timer = setTimeout(run, kTick);
  }

  function printUrl(id) {
    return new URL('prints/' + encodeURIComponent(id), root).href;
  }

  function route() {
    state.generation++;
    stopTicking();
    if (!state.credential) {
      askForCredential('');
      return;
    }
    const rest = location.pathname.startsWith(root.pathname)
      ? location.pathname.slice(root.pathname.length) : '';
    const match = /^prints\/([^/]+)$/.exec(rest);
    if (match) openPrint(decodeURIComponent(match[1]));
    else openPrints();
  }

  function go(href) {
    history.pushState(null, '', href);
    route();
  }

  // --- The prints. ------------------------------------------------------------------

  function openPrints() {
    state.view = 'prints';
    state.printId = null;
    showOnly('prints');
    document.title = 'Prints · halvora';
    say('prints-said', 'Reading the prints…');
    const seen = { listed: null, status: null, recent: null };
    // One read a tick, in a round of five: the listing, then the current
    // job's status and its latest events, then two ticks of rest.
    let tick = 0;
    const read = async () => {
      const step = tick++ % 5;
      if (step === 0) seen.listed = await readJson('v1/prints');
      const active = seen.listed && seen.listed.active;
      if (step === 1 && active) seen.status = await readJson('v1/prints/' + encodeURIComponent(active) + '/status');
      if (step === 2 && active) {
        seen.recent = (await readJson('v1/prints/' + encodeURIComponent(active) + '/history?limit=20')).events || [];
      }
      if (step <= 2) drawPrints(seen);
    };
    read().catch((e) => { if (!(e instanceof Stopped)) say('prints-said', e.message, 'failed'); });
    tickEvery(read);
  }

  function drawPrints(seen) {
    const listed = seen.listed || {};
    const prints = (listed.prints || []).slice().reverse();
    const list = $('print-list');
    list.replaceChildren(...prints.map((print) => {
      const active = print.id === listed.active;
      const facts = ['print ' + words(stateName(print.state || 'unknown'))];
      if (active) {
        facts.push('the printer\'s current job');
        const status = seen.status;
        if (status && status.job && status.job.state !== undefined) facts.push('job ' + words(stateName(status.job.state)));
        if (status && status.printer_unread) facts.push('the printer could not be read: ' + status.printer_unread);
        else if (status) facts.push('the printer answers');
        const turn = seen.recent && runningTurn(seen.recent);
        if (turn) facts.push('a supervision turn is running since ' + when(turn.received_at));
        else if (seen.recent) facts.push('no supervision turn is running');
      }
      return el('li', {},
        el('a', { href: printUrl(print.id), class: 'name', 'data-print': print.id }, fileName(print) || print.id),
        el('div', { class: 'facts-line' }, facts.join(' · ')),
        el('div', { class: 'facts-line' }, 'print ' + print.id + ', opened ' + when(print.opened_at)));
    }));
    say('prints-said', prints.length ? '' : 'The server knows no print yet.');
  }

  // The turn started and not yet ended among these events, where the server
  // records its turns.
  function runningTurn(events) {
    let latest = null;
    for (const event of events) {
      if (event.kind !== 'turn_started' && event.kind !== 'turn_ended') continue;
      if (!latest || instantKey(event.received_at) > instantKey(latest.received_at)) latest = event;
    }
    return latest && latest.kind === 'turn_started' ? latest : null;
  }

  function fileName(print) {
    const name = print.file_name || (print.job && print.job.file_name);
    return typeof name === 'string' ? name : (name && name.name) || null;
  }

  // --- One print. ---------------------------------------------------------------------

  function openPrint(id) {
    state.view = 'print';
    state.printId = id;
    state.events = new Map();
    state.cursor = null;
    state.oldest = null;
    state.statusDue = false;
    state.latestAlert = null;
    showOnly('print');
    $('print-title').textContent = 'Print ' + id;
    document.title = 'Print ' + id + ' · halvora';
    $('print-status').replaceChildren();
    $('timeline').replaceChildren();
    $('older').hidden = true;
    $('confirm-cancel').hidden = true;
    $('acknowledge').hidden = true;
    say('act-said', '');
    say('print-said', 'Reading the print…');
    const first = Promise.all([readStatus(), readNewest()]);
    first.then(() => say('print-said', ''))
      .catch((e) => { if (!(e instanceof Stopped)) say('print-said', e.message, 'failed'); });
    tickEvery(async () => {
      if (state.statusDue) {
        state.statusDue = false;
        await readStatus();
      } else {
        await readNewer();
      }
    });
  }

  function history_path(query) {
    return 'v1/prints/' + encodeURIComponent(state.printId) + '/history?' + query;
  }

  async function readNewest() {
    const answer = await readJson(history_path('limit=' + kPage));
    const events = answer.events || [];
    if (events.length) {
      state.cursor = events[0].id;
      state.oldest = events[events.length - 1].id;
    }
    $('older').hidden = events.length < kPage;
    take(events);
  }

  // What was written after the newest this page has read.
  async function readNewer() {
    if (!state.cursor) return readNewest();
    const answer = await readJson(history_path('after=' + encodeURIComponent(state.cursor) + '&limit=' + kPage));
    const events = answer.events || [];
    if (!events.length) return;
    state.cursor = events[0].id;
    if (take(events)) state.statusDue = true;
  }

  async function readOlder() {
    if (!state.oldest) return;
    const button = $('older');
    button.disabled = true;
    say('timeline-said', 'Reading older events…');
    try {
      const answer = await readJson(history_path('before=' + encodeURIComponent(state.oldest) + '&limit=' + kPage));
      const events = answer.events || [];
      if (events.length) state.oldest = events[events.length - 1].id;
      button.hidden = events.length < kPage;
      take(events);
      say('timeline-said', events.length ? '' : 'There are no older events.');
    } catch (e) {
      if (!(e instanceof Stopped)) say('timeline-said', 'Older events could not be read: ' + e.message, 'failed');
    } finally {
      button.disabled = false;
    }
  }

  // Adds the events not seen yet and draws the timeline again; whether any was new.
  function take(events) {
    let fresh = false;
    for (const event of events) {
      if (!event || typeof event.id !== 'string' || state.events.has(event.id)) continue;
      state.events.set(event.id, event);
      fresh = true;
    }
    if (fresh) drawTimeline();
    return fresh;
  }

  async function readStatus() {
    const status = await readJson('v1/prints/' + encodeURIComponent(state.printId) + '/status');
    drawStatus(status);
  }

  // --- The print's status. ------------------------------------------------------------

  function drawStatus(status) {
    const print = status.print || {};
    const name = fileName(print) || (status.job && fileName(status.job));
    $('print-title').textContent = name ? name : 'Print ' + state.printId;
    document.title = ($('print-title').textContent) + ' · halvora';
    const rows = [];
    const add = (term, value) => {
      if (value === undefined || value === null || value === '') return;
      rows.push(el('dt', {}, term), el('dd', {}, String(value)));
    };
    add('Print id', print.id || state.printId);
    if (name) add('File', name);
    add('Print state', print.state !== undefined ? words(stateName(print.state)) : undefined);
    const printer = status.printer || {};
    const job = status.job || {};
    add('Printer', printer.connection !== undefined ? words(stateName(printer.connection)) : undefined);
    add('Job', job.state !== undefined ? words(stateName(job.state)) : undefined);
    add('Job error', job.error);
    add('Progress', progressOf(job));
    add('Temperatures', temperaturesOf(printer));
    add('Feed rate', factorOf(printer.feedrate_factor));
    add('Flow rate', factorOf(printer.flowrate_factor));
    add('Fan', reported(printer.fan_percent, ' %'));
    if (status.printer_unread) add('Printer unread', status.printer_unread);
    if (status.session) add('Supervision session', status.session.session_name || textOf(status.session));
    const turn = runningTurn([...state.events.values()]);
    if (turn) add('Supervision turn', 'running since ' + when(turn.received_at));
    const interventions = status.interventions || [];
    add('Changes in force', interventions.length ? interventions.map(interventionWords).join('; ') : 'none');
    add('Status read at', clock(new Date()));
    $('print-status').replaceChildren(...rows);
  }

  function stateName(value) {
    if (typeof value === 'string') return value;
    if (value && typeof value === 'object') {
      if (typeof value.text === 'string') return value.text;
      const keys = Object.keys(value);
      if (keys.length === 1) return keys[0];
    }
    return textOf(value);
  }

  // A reported figure: {value, out_of_range}, or a plain number.
  function reported(figure, unit) {
    if (figure === undefined || figure === null) return undefined;
    const value = typeof figure === 'number' ? figure : figure.value;
    if (typeof value !== 'number') return undefined;
    return (Number.isInteger(value) ? String(value) : value.toFixed(1)) + (unit || '') +
      (figure.out_of_range ? ' (out of the range the printer reports)' : '');
  }

  function factorOf(figure) {
    const value = figure && (typeof figure === 'number' ? figure : figure.value);
    return typeof value === 'number' ? Math.round(value * 100) + ' %' : undefined;
  }

  function progressOf(job) {
    const done = reported(job.completion, ' %');
    if (!done) return undefined;
    const left = typeof job.print_time_left_s === 'number' ? ', about ' + duration(job.print_time_left_s) + ' left' : '';
    return done + ' done' + left;
  }

  function heaterOf(name, heater) {
    if (!heater) return null;
    const actual = reported(heater.actual_c, ' °C');
    const target = reported(heater.target_c, ' °C');
    return name + ' ' + (actual || 'unread') + (target ? ' (target ' + target + ')' : '');
  }

  function temperaturesOf(printer) {
    const parts = (printer.tools || []).map((tool, i) => heaterOf('tool ' + i, tool));
    parts.push(heaterOf('bed', printer.bed), heaterOf('chamber', printer.chamber));
    const said = parts.filter(Boolean);
    return said.length ? said.join(', ') : undefined;
  }

  function interventionWords(intervention) {
    const what = words(intervention.adjustable || 'a change');
    const value = intervention.applied_value !== undefined ? ' at ' + intervention.applied_value : '';
    const until = intervention.expires_at ? ', set back at ' + when(intervention.expires_at) : '';
    return what + value + until;
  }

  // --- The timeline. ------------------------------------------------------------------

  const kTurnOpeners = new Set(['turn_started', 'obico_failure_alert', 'periodic_observation']);
  const kTurnClosers = new Set(['turn_ended']);
  const kTurnTrailers = new Set(['supervision_session_opened', 'agent_assessment']);

  // An instant's text that orders as the instant: the fraction written out to nine digits.
  function instantKey(text) {
    const match = /^([^.Z]*)(?:\.(\d+))?Z$/.exec(String(text));
    return match ? match[1] + '.' + (match[2] || '').padEnd(9, '0') : String(text);
  }

  function sorted() {
    const keyed = [...state.events.values()].map((e) => [instantKey(e.received_at) + ' ' + e.id, e]);
    keyed.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return keyed.map(([, e]) => e);
  }

  // The events in order of time, cut into turns: a turn opens with what
  // starts one and holds what happened until its agent's assessment (or the
  // turn's end, where the server records it).
  function grouped(events) {
    const hasTurnRecords = events.some((e) => e.kind === 'turn_started' || e.kind === 'turn_ended');
    const items = [];
    let open = null;
    for (const event of events) {
      // The turn's session and assessment are recorded just after its end.
      if (open && open.ended && !kTurnTrailers.has(event.kind)) open = null;
      const opener = event.kind === 'turn_started' ||
        (!hasTurnRecords && kTurnOpeners.has(event.kind));
      if (opener && (!open || event.kind === 'turn_started')) {
        open = { turn: true, events: [] };
        // What started the turn came before its record: it and what followed
        // it outside any turn belong to the turn.
        const trigger = event.kind === 'turn_started' && event.payload && event.payload.trigger_event_id;
        let at = trigger ? items.findIndex((item) => !item.turn && item.events[0].id === trigger) : -1;
        if (at < 0 && event.kind === 'turn_started') {
          at = items.findLastIndex((item) => !item.turn && kTurnOpeners.has(item.events[0].kind));
        }
        if (at >= 0 && items.slice(at).every((item) => !item.turn)) {
          for (const item of items.splice(at)) open.events.push(...item.events);
        }
        items.push(open);
      }
      if (open) {
        open.events.push(event);
        if (kTurnClosers.has(event.kind)) {
          open.ended = true;
        } else if (event.kind === 'agent_assessment' && (open.ended || !hasTurnRecords)) {
          open = null;
        }
      } else {
        items.push({ turn: false, events: [event] });
      }
    }
    return items;
  }

  function drawTimeline() {
    const events = sorted();
    const actions = new Map();
    state.latestAlert = null;
    for (const event of events) {
      if (event.kind === 'action_requested' && event.payload) actions.set(event.payload.action_id, event.payload);
      if (event.kind === 'obico_failure_alert') state.latestAlert = event;
    }
    const items = grouped(events).reverse().map((item) => {
      const drawn = item.events.slice().reverse().map((event) => drawEvent(event, actions));
      if (!item.turn) return drawn[0];
      const first = item.events[0];
      const escalated = item.events.some((e) => e.kind === 'agent_assessment' && e.payload &&
        e.payload.assessment && e.payload.assessment.escalating);
      return el('li', { class: 'turn' },
        el('h3', {}, 'Supervision turn from ' + when(first.received_at) +
          (escalated ? ' — escalated to a person' : '')),
        el('ol', {}, drawn));
    });
    $('timeline').replaceChildren(...items);
    drawAcknowledge();
  }

  function drawEvent(event, actions) {
    const told = describe(event, actions);
    const classes = ['event'];
    if (told.escalation) classes.push('escalation');
    if (told.refused) classes.push('refused');
    if (told.failed) classes.push('failed');
    const node = el('li', { class: classes.join(' '), 'data-kind': event.kind, 'data-event': event.id },
      el('h4', {}, told.title),
      el('time', { datetime: event.received_at }, when(event.received_at)),
      told.flag ? el('p', { class: 'flag' }, told.flag) : null,
      (told.paragraphs || []).map((text) => el('p', {}, text)),
      told.facts && told.facts.length
        ? el('dl', {}, told.facts.map(([term, value]) => [el('dt', {}, term), el('dd', {}, value)]))
        : null);
    if (event.image && event.image.id) node.append(picture(event.image.id, told.pictureWords || 'The picture that came with this event'));
    return node;
  }

  // A picture drawn from its bytes, read with the credential; each read once.
  function picture(imageId, words) {
    const img = el('img', { alt: words, loading: 'lazy' });
    const caption = el('figcaption', {}, words);
    const figure = el('figure', {}, img, caption);
    let url = state.pictures.get(imageId);
    if (!url) {
      url = api('GET', 'v1/images/' + encodeURIComponent(imageId) + '/content').then(async (response) => {
        if (!response.ok) throw new Error(textOf(await saidBy(response)));
        return URL.createObjectURL(await response.blob());
      });
      state.pictures.set(imageId, url);
      url.catch(() => state.pictures.delete(imageId));
    }
    Promise.resolve(url).then((src) => {
      state.pictures.set(imageId, src);
      img.src = src;
    }, (e) => {
      if (e instanceof Stopped) return;
      img.remove();
      caption.textContent = words + ': it could not be read (' + e.message + ').';
    });
    return figure;
  }

  function actorWords(actor) {
    if (actor === 'operator') return 'The operator';
    if (actor === 'system') return 'The server';
    if (actor && actor.agent) return 'The agent (session ' + actor.agent.session_name + ')';
    return 'Someone (' + textOf(actor) + ')';
  }

  function actionWords(action) {
    if (!action) return 'an action';
    const kind = action.action;
    const lasting = typeof action.duration_s === 'number' ? ' for ' + duration(action.duration_s) : '';
    switch (kind) {
      case 'pause': return 'pause the print';
      case 'resume': return 'resume the print';
      case 'cancel': return 'cancel the print';
      case 'start_print': return 'start ' + textOf(action.file_name);
      case 'set_feedrate_factor': return 'set the feed rate to ' + action.factor + ' times' + lasting;
      case 'set_flowrate_factor': return 'set the flow rate to ' + action.factor + ' times' + lasting;
      case 'set_tool_target_c': return 'set tool ' + action.tool + ' to ' + action.target_c + ' °C' + lasting;
      case 'set_bed_target_c': return 'set the bed to ' + action.target_c + ' °C' + lasting;
      case 'set_fan_percent': return 'set the fan to ' + action.percent + ' %' + lasting;
      case 'acknowledge_failure': return 'acknowledge a failure alert (' + words(action.disposition || '') + ')';
      default: return words(String(kind));
    }
  }

  // A policy's refusal in words, its own name for it kept.
  function refusalWords(rejected) {
    if (typeof rejected === 'string') return words(rejected) + ' (' + rejected + ')';
    if (!rejected || typeof rejected !== 'object') return textOf(rejected);
    const [name, d] = Object.entries(rejected)[0] || ['unknown', {}];
    const of = d || {};
    let text;
    switch (name) {
      case 'invalid_from_state':
        text = 'it is not valid while the printer is ' + words(stateName(of.state)); break;
      case 'actor_may_not_request':
        text = words(String(of.actor_class)) + ' may not ask for ' + words(String(of.action)); break;
      case 'min_interval_not_elapsed':
        text = 'the agent asked again ' + of.since_last_s + ' s after its last action, and the policy wants ' +
          of.interval_s + ' s between them'; break;
      case 'out_of_bounds':
        text = 'the value asked for, ' + of.requested + ', lies outside what is allowed (' + textOf(of.allowed) + ')'; break;
      case 'spool_refused':
        text = String(of.detail); break;
      default:
        text = words(name) + (Object.keys(of).length ? ': ' + flat(of).map(([k, v]) => k + ' ' + v).join(', ') : '');
    }
    return text + ' (' + name + ')';
  }

  function describe(event, actions) {
    const p = event.payload && typeof event.payload === 'object' ? event.payload : {};
    switch (event.kind) {
      case 'obico_failure_alert': {
        const facts = flat(p, ['raw']).filter(([k]) => !/^image\b/.test(k));
        return { title: 'Failure alert from Obico', facts, pictureWords: 'The alert\'s picture' };
      }
      case 'agent_assessment': {
        const a = p.assessment || {};
        return {
          title: 'The agent\'s assessment',
          escalation: !!a.escalating,
          flag: a.escalating ? 'Escalated: the agent asks a person to look' : null,
          paragraphs: [a.summary],
          facts: [
            ['Confidence', words(String(a.confidence))],
            ['Should the print continue', a.should_continue ? 'yes' : 'no'],
            ['What it did', a.did || 'nothing'],
            ['Why', a.why],
            ['Session', p.session_name],
          ].filter(([, v]) => v !== undefined && v !== ''),
        };
      }
      case 'action_requested': {
        const action = p.action || {};
        const reason = action.reason ?? p.reason;
        return {
          title: actorWords(p.actor ?? action.actor) + ' asked to ' + actionWords(action),
          facts: [['Why', reason]].filter(([, v]) => v),
        };
      }
      case 'action_executed': {
        const asked = actions.get(p.action_id);
        return { title: 'Carried out on the printer: ' + (asked ? actionWords(asked.action) : 'action ' + p.action_id) };
      }
      case 'action_rejected': {
        const asked = actions.get(p.action_id);
        const decision = p.decision || {};
        return {
          title: 'Refused: ' + (asked ? actionWords(asked.action) : 'action ' + p.action_id),
          refused: true,
          paragraphs: ['The policy refused it: ' + refusalWords(decision.rejected ?? decision)],
        };
      }
      case 'print_started':
        return { title: 'Print started', facts: flat(p) };
      case 'print_ended':
        return { title: 'Print ended: ' + words(String(p.outcome)), paragraphs: [p.reason], facts: flat(p, ['outcome', 'reason']) };
      case 'supervision_session_opened':
        return { title: 'The agent\'s session for this print opened', facts: flat(p) };
      case 'supervision_session_closed':
        return { title: 'The agent\'s session for this print closed', facts: flat(p) };
      case 'camera_look':
        return { title: 'A look at the camera', facts: flat(p, ['delivered']), pictureWords: 'The camera\'s picture' };
      case 'periodic_observation':
        return { title: 'A periodic look at the print', facts: flat(p), pictureWords: 'The camera\'s picture' };
      case 'port_failure':
        return { title: 'Something failed: ' + words(String(p.site)), failed: true, paragraphs: [p.detail] };
      case 'intervention_expired':
        return { title: 'A timed change ended', facts: flat(p) };
      case 'turn_started':
        return { title: 'The agent\'s turn started', facts: [
          ['Started by', p.trigger ? words(String(p.trigger)) : undefined],
          ['Tool', p.tool], ['Model', p.model], ['Started at', p.started_at ? when(p.started_at) : undefined],
        ].filter(([, v]) => v) };
      case 'turn_ended': {
        const failed = p.outcome && p.outcome !== 'answered';
        return {
          title: 'The agent\'s turn ended: ' + words(String(p.outcome || 'unknown')),
          failed,
          paragraphs: [p.cause],
          facts: [['Tool', p.tool], ['Model', p.model], ['Session', p.session_id],
            ...usageOf(p.usage)].filter(([, v]) => v !== undefined && v !== ''),
        };
      }
      case 'notification_sent':
        return { title: 'Notified ' + p.target + ' (' + words(String(p.notice)) + ')', facts: flat(p, ['target', 'notice']) };
      case 'notification_failed':
        return {
          title: 'Could not notify ' + p.target + ' (' + words(String(p.notice)) + ')',
          failed: true,
          paragraphs: [p.error, p.gave_up ? 'It gave up.' : 'It will try again.'],
          facts: flat(p, ['target', 'notice', 'error', 'gave_up']),
        };
      default:
        return { title: sentence(words(event.kind)), facts: flat(p) };
    }
  }

  // What a turn's tool said it used; what it did not say is left out, never shown as nothing.
  function usageOf(usage) {
    if (!usage || typeof usage !== 'object') return [];
    const named = { input_tokens: 'Tokens in', output_tokens: 'Tokens out',
                    cache_read_tokens: 'Tokens read from the cache', cache_write_tokens: 'Tokens written to the cache' };
    return Object.entries(usage).map(([name, value]) => name === 'cost_usd'
      ? ['Cost', 'US$ ' + value] : [named[name] || sentence(words(name)), String(value)]);
  }

  // A payload as lines of "where: what", for the kinds this page has no words of its own for.
  function flat(value, leaveOut, prefix) {
    const lines = [];
    const skip = new Set(leaveOut || []);
    const walk = (v, at) => {
      if (v === null || v === undefined) return;
      if (Array.isArray(v)) {
        if (!v.length) return;
        if (v.every((x) => typeof x !== 'object' || x === null)) lines.push([at, v.join(', ')]);
        else v.forEach((x, i) => walk(x, at + ' ' + (i + 1)));
        return;
      }
      if (typeof v === 'object') {
        for (const [k, x] of Object.entries(v)) {
          if (!at && skip.has(k)) continue;
          walk(x, at ? at + ' ' + words(k) : words(k));
        }
        return;
      }
      lines.push([at || 'value', typeof v === 'boolean' ? (v ? 'yes' : 'no') : String(v)]);
    };
    walk(value, prefix || '');
    return lines.map(([k, v]) => [sentence(k), v]);
  }

  // --- Acting on the print. -------------------------------------------------------------

  function drawAcknowledge() {
    const alert = state.latestAlert;
    $('acknowledge').hidden = !alert;
    if (alert) $('acknowledge-which').textContent = 'The alert of ' + when(alert.received_at) + '.';
  }

  async function act(kind, extra) {
    const reason = $('reason').value.trim();
    if (!reason) {
      say('act-said', 'Write a reason first: every action is recorded with why it was asked for.', 'refused');
      $('reason').focus();
      return;
    }
    const buttons = [...document.querySelectorAll('#act button')];
    buttons.forEach((b) => { b.disabled = true; });
    say('act-said', 'Asking the server to ' + actionWords({ action: kind }) + '…');
    try {
      const response = await api('POST', 'v1/prints/' + encodeURIComponent(state.printId) + '/actions/' + kind,
        Object.assign({ actor: 'operator', reason }, extra || {}));
      const said = await saidBy(response);
      if (response.status === 200) {
        say('act-said', 'Done: the policy accepted it and the printer carried it out (' + actionWords({ action: kind }) + ').', 'done');
        $('reason').value = '';
      } else if (response.status === 409) {
        const decision = said && said.record && said.record.decision;
        say('act-said', 'Refused. ' + (decision ? 'The policy refused it: ' + refusalWords(decision.rejected ?? decision) : textOf(said)), 'refused');
      } else if (response.status === 502) {
        say('act-said', 'The policy accepted it, and the printer refused it: ' + textOf(said && said.printer_refusal || said), 'refused');
      } else {
        say('act-said', 'Refused (' + response.status + '): ' + textOf(said), 'refused');
      }
      await Promise.all([readNewer(), readStatus()]);
    } catch (e) {
      if (!(e instanceof Stopped)) say('act-said', 'The action could not be asked for: ' + e.message, 'failed');
    } finally {
      buttons.forEach((b) => { b.disabled = false; });
    }
  }

  async function lookNow() {
    const button = $('look');
    button.disabled = true;
    say('act-said', 'Asking for a fresh look at the camera…');
    try {
      const response = await api('GET', 'v1/prints/' + encodeURIComponent(state.printId) + '/look?wait_s=0');
      if (response.ok) say('act-said', 'Looked: the picture appears in the timeline once the camera has given it.', 'done');
      else say('act-said', 'The look was refused (' + response.status + '): ' + textOf(await saidBy(response)), 'refused');
      await readNewer();
    } catch (e) {
      if (!(e instanceof Stopped)) say('act-said', 'The look could not be asked for: ' + e.message, 'failed');
    } finally {
      button.disabled = false;
    }
  }

  // --- Words. -------------------------------------------------------------------------------

  function words(name) {
    return String(name).replace(/_/g, ' ');
  }
  function sentence(text) {
    return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
  }
  function clock(date) {
    return date.toLocaleTimeString();
  }
  function when(instant) {
    const date = new Date(instant);
    return isNaN(date) ? String(instant) : date.toLocaleString();
  }
  function duration(seconds) {
    if (seconds < 120) return Math.round(seconds) + ' s';
    if (seconds < 7200) return Math.round(seconds / 60) + ' min';
    return (seconds / 3600).toFixed(1) + ' h';
  }

  // --- Wiring. --------------------------------------------------------------------------------

  function start() {
    $('home').href = root.href;
    $('back').href = root.href;
    // A credential handed over in the address's fragment, which no request
    // carries to the server: taken, then wiped from the address and the
    // tab's history.
    const fragment = new URLSearchParams(location.hash.slice(1));
    const given = fragment.get('credential');
    if (location.hash) history.replaceState(null, '', location.pathname + location.search);

    $('credential-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const value = $('credential').value.trim();
      $('credential').value = '';
      if (value) useCredential(value);
    });
    $('forget').addEventListener('click', () => {
      state.credential = null;
      for (const url of state.pictures.values()) if (typeof url === 'string') URL.revokeObjectURL(url);
      state.pictures.clear();
      askForCredential('The credential is forgotten. Enter it again to go on.');
    });
    document.addEventListener('click', (e) => {
      const link = e.target.closest && e.target.closest('a[href]');
      if (!link || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const target = new URL(link.href);
      if (target.origin !== location.origin || !target.pathname.startsWith(root.pathname)) return;
      e.preventDefault();
      go(target.href);
    });
    window.addEventListener('popstate', route);
    for (const button of document.querySelectorAll('#act [data-act]')) {
      button.addEventListener('click', () => {
        const kind = button.dataset.act;
        if (kind === 'cancel') {
          $('confirm-cancel').hidden = false;
          $('cancel-no').focus();
          return;
        }
        if (kind === 'acknowledge_failure') {
          if (!state.latestAlert) return;
          act(kind, { event_id: state.latestAlert.id, disposition: $('disposition').value });
          return;
        }
        act(kind);
      });
    }
    $('cancel-yes').addEventListener('click', () => {
      $('confirm-cancel').hidden = true;
      act('cancel');
    });
    $('cancel-no').addEventListener('click', () => {
      $('confirm-cancel').hidden = true;
      say('act-said', 'The print was not cancelled.');
    });
    $('act').addEventListener('submit', (e) => e.preventDefault());
    $('look').addEventListener('click', lookNow);
    $('older').addEventListener('click', readOlder);

    if (given) useCredential(given);
    else askForCredential('');
  }

  start();
})();
