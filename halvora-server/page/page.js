// The operator's page. Everything it shows comes from the server's /v1 API,
// read with the operator's credential, which lives in this script's memory
// alone: no cookie, no storage, and out of the address as soon as it is read.
// Every text from outside (the printer, Obico, the agent, file names) is put
// in as text, never as markup.
'use strict';

(() => {
  const kTick = 2000;     // one read per tick, at most
  const kPage = 100;      // events per read
  const kCameraEvery = 5000; // the live camera's picture, read anew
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
    turnsDue: false,
    status: null,      // the print's latest status answer
    latestAlert: null,
    latestToken: null, // the recorded picture the first screen waits for
    turns: null,       // the latest `GET /v1/turns` answer: the spending bound's state
    wait: null,        // the wait shown: { id, event, alert, due, drawn }
    confirming: null,  // what a confirmed cancel does
    asking: null,      // the action this page asks for now, until answered
    told: null,        // the last action's steps in words, which the printer's state then follows
    rows: new Map(),   // print id -> its row in the list
    camera: { shown: null, at: null, failed: null, absent: false },
    cameraTimer: null,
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
    if (!response.ok) {
      const error = new Error(`the server answered ${response.status}: ${textOf(await saidBy(response))}`);
      error.status = response.status;
      throw error;
    }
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
      await readJson('v1/prints?limit=1');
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
    $('back').hidden = id !== 'print';
  }

  function stopTicking() {
    if (state.timer !== null) clearTimeout(state.timer);
    state.timer = null;
    stopCamera();
  }

  // One read per tick; the next tick is set once this one's read is answered.
  function tickEvery(read) {
    if (state.timer !== null) clearTimeout(state.timer);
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

  function printPath(id, rest) {
    return 'v1/prints/' + encodeURIComponent(id) + '/' + rest;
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

  // Text and attributes are written only where they changed, so that a
  // redraw moves nothing a person is reading, selecting or focused on.
  function setText(node, text) {
    const value = text === undefined || text === null ? '' : String(text);
    if (node.textContent !== value) node.textContent = value;
  }
  function setAttr(node, name, value) {
    if (value === undefined || value === null || value === false) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else if (node.getAttribute(name) !== String(value)) {
      node.setAttribute(name, String(value));
    }
  }
  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }

  // --- What a print is, in the words a person uses. ---------------------------------

  // A printer state's name: "printing", or the text of one the server did not know.
  function stateName(value) {
    if (typeof value === 'string') return value;
    if (value && typeof value === 'object') {
      if (typeof value.text === 'string') return value.text;
      const keys = Object.keys(value);
      if (keys.length === 1) return keys[0];
    }
    return textOf(value);
  }

  const kOutcomeWords = { completed: 'finished', cancelled: 'cancelled', failed: 'failed' };

  // The print's state in a word or two, and whether it needs a person:
  // { word, tone: 'needs'|'bad'|'', needs }. An ended print's outcome is the
  // server's (`outcome`), or its print_ended's (`recorded`) from an older one;
  // `held` says what keeps looks and alerts from the agent (the spending
  // bound reached), if anything. The printer's own word comes first, so that
  // a paused print that waits says both.
  function stateWordOf(print, status, waiting, recorded, held) {
    if (print && print.ended_at) {
      const outcome = print.outcome || recorded;
      if (outcome && kOutcomeWords[outcome]) {
        return { word: kOutcomeWords[outcome], tone: outcome === 'completed' ? '' : 'bad', needs: false };
      }
      const ended = stateName(print.state);
      if (ended === 'error' || ended === 'offline') return { word: 'failed', tone: 'bad', needs: false };
      if (ended === 'cancelling') return { word: 'cancelled', tone: 'bad', needs: false };
      // A printer idle again after a print tells not whether it finished or
      // was cancelled: the print's end says, once read.
      return { word: 'ended', tone: '', needs: false };
    }
    if (status && status.printer_unread) return { word: 'printer not answering', tone: 'bad', needs: true };
    if (status && status.no_room && !print.ended_at) return { word: 'not supervised: no room', tone: 'bad', needs: true };
    const job = printerStateOf(print, status);
    // A printer idle again after a cancel was asked: the print is over
    // before the server has recorded its end.
    if (job === 'operational' && recorded === 'cancelled') return { word: 'cancelled', tone: 'bad', needs: false };
    const printer = printerWordOf(job);
    if (waiting) return { word: printer.word + ', waiting for you', tone: 'needs', needs: true };
    if (held && printer.word !== 'ended') {
      return { word: printer.word + ', not supervised', tone: 'bad', needs: true };
    }
    return printer;
  }

  // The states a printer passes through on its way to another; it is told
  // where it is going only once it says it is there.
  const kPassing = { starting: 'starting…', pausing: 'pausing…', resuming: 'resuming…', cancelling: 'cancelling…' };
  const kPassingText = { Starting: 'starting', Pausing: 'pausing', Resuming: 'resuming', Cancelling: 'cancelling' };

  // Where the printer is with an open print: the print's state as the server
  // reads it from the printer, or the job's own words from a server that
  // does not pass them on.
  function printerStateOf(print, status) {
    const said = stateName(print && print.state);
    if (kPassing[said]) return said;
    const job = status && status.job;
    if (!job) return said;
    return kPassingText[job.state_text] || stateName(job.state);
  }

  function printerWordOf(job) {
    if (kPassing[job]) return { word: kPassing[job], tone: job === 'cancelling' ? 'bad' : '', needs: false };
    switch (job) {
      case 'paused': return { word: 'paused', tone: '', needs: false };
      case 'printing': return { word: 'printing', tone: '', needs: false };
      case 'error': return { word: 'failed', tone: 'bad', needs: true };
      case 'offline': return { word: 'printer not answering', tone: 'bad', needs: true };
      case 'operational': return { word: 'ended', tone: '', needs: false };
      default: return { word: words(job || 'unknown'), tone: '', needs: false };
    }
  }

  // What the spending bound holds back, in words, from `GET /v1/turns`'s
  // answer: null while it is free (or the answer is not the operator's).
  function heldBy(turns) {
    const bound = turns && (turns.bound || (turns.total && turns.total.bound));
    const reached = bound && bound.reached;
    if (!reached) return null;
    // The setting the server's sentence names, which its whole sentence
    // under "What the turns cost" says more of.
    const setting = /`[^`]+`/.exec(textOf(reached));
    return {
      title: 'Not supervised: the daily spending bound is reached',
      said: 'Looks start no agent turn' + (bound.alerts_past_the_bound ? '' : ', nor do failure alerts') +
        ': watch the print yourself' + (setting ? ', or raise ' + setting[0] : '') + '.',
    };
  }

  // The fraction done, 0 to 100, of a job the printer reported one for.
  function percentDone(job) {
    const figure = job && job.completion;
    const value = typeof figure === 'number' ? figure : figure && figure.value;
    if (typeof value !== 'number' || !isFinite(value)) return null;
    return Math.max(0, Math.min(100, value * 100));
  }

  // "42 % done, about 1 h 5 min left"
  function progressWords(job) {
    const done = percentDone(job);
    if (done === null) return '';
    let text = Math.floor(done) + ' % done';
    if (job && typeof job.print_time_left_s === 'number' && done < 100) {
      text += ', about ' + duration(job.print_time_left_s) + ' left';
    }
    return text;
  }

  function drawProgress(bar, said, job, ended) {
    const done = ended ? null : percentDone(job);
    setHidden(bar, done === null);
    if (done !== null) setAttr(bar, 'value', done.toFixed(1));
    setText(said, ended ? '' : progressWords(job));
  }

  // --- The prints. ------------------------------------------------------------------

  // What the list reads besides the listing: the events that carry the
  // prints' latest pictures, their turns' outcomes and their ends.
  const kMarksPath = 'v1/history?kinds=obico_failure_alert&kinds=periodic_observation&kinds=camera_look' +
    '&kinds=turn_ended&kinds=print_ended&kinds=agent_assessment&kinds=action_requested&limit=100';

  // The list shows the newest prints, as many as this: a read whose cost
  // does not grow with the prints on the record.
  const kListedPath = 'v1/prints?limit=50';

  function openPrints() {
    state.view = 'prints';
    state.printId = null;
    state.rows = new Map();
    showOnly('prints');
    $('print-list').replaceChildren();
    document.title = 'Prints · halvora';
    say('prints-said', 'Reading the prints…');
    const seen = { listed: null, status: null, marks: null, turns: null };
    const readStatus = async () => {
      const active = seen.listed && seen.listed.active;
      seen.status = active ? await readJson(printPath(active, 'status')) : null;
    };
    const first = async () => {
      [seen.listed, seen.marks, seen.turns] = await Promise.all([
        readJson(kListedPath), readJson(kMarksPath), readJson('v1/turns?limit=1')]);
      await readStatus();
      drawPrints(seen);
    };
    first().catch((e) => { if (!(e instanceof Stopped)) say('prints-said', e.message, 'failed'); });
    // One read a tick, in a round of five: the listing, the current job's
    // status, the latest marks, the turns' spending, then a tick of rest.
    let tick = 0;
    tickEvery(async () => {
      const step = tick++ % 5;
      if (step === 0) seen.listed = await readJson(kListedPath);
      if (step === 1) await readStatus();
      if (step === 2) seen.marks = await readJson(kMarksPath);
      if (step === 3) seen.turns = await readJson('v1/turns?limit=1');
      if (step <= 3) drawPrints(seen);
    });
  }

  // What the marked events say of each print: its latest picture, whether
  // its latest turn failed, and how it ended.
  function marksByPrint(marks) {
    const by = new Map();
    const of = (id) => {
      if (!by.has(id)) by.set(id, { picture: null, turn: null, outcome: null, events: [] });
      return by.get(id);
    };
    for (const event of (marks && marks.events) || []) {
      if (!event || typeof event.print_id !== 'string') continue;
      const mark = of(event.print_id);
      if (event.kind === 'agent_assessment' || event.kind === 'action_requested') mark.events.push(event);
      const p = event.payload || {};
      if (event.image && event.image.id && !mark.picture) mark.picture = event;
      if (event.kind === 'turn_ended' && !mark.turn) mark.turn = p;
      if (event.kind === 'print_ended' && !mark.outcome) mark.outcome = p.outcome;
    }
    return by;
  }

  const kFailingTurns = new Set(['failed', 'bounded', 'interrupted']);

  // A turn's cause, with what to do first where the server said it: the
  // tool's own words may ask for a sign-in that would change nothing. The
  // server writes it so; a record from before ends with it instead.
  function causeWords(turn) {
    const cause = String(turn.cause || '');
    const advice = turn.advice ? String(turn.advice) : '';
    if (!advice || !cause.endsWith(advice)) return cause;
    const rest = cause.slice(0, cause.length - advice.length).trim();
    return 'the agent\'s key was refused: ' + advice + '. What the tool said: ' + rest;
  }

  // What to do about the print's key, refused in its latest turns and not
  // yet answered by a later one.
  function keyRefusedBy(turns) {
    for (const turn of (turns && turns.turns) || []) {
      if (turn.outcome === 'answered') return null;
      if (turn.advice) return String(turn.advice);
    }
    return null;
  }

  function printLine(print, seen, marks) {
    const listed = seen.listed || {};
    const active = print.id === listed.active;
    const status = active ? seen.status : null;
    const mark = marks.get(print.id) || {};
    const waiting = print.waiting_for_person || (status && status.print && status.print.waiting_for_person) ||
      (status && status.waiting_for_person) ||
      (status && !print.ended_at ? escalationUnanswered(mark.events || [], status.job) : null);
    // The bound holds back the printer's current job alone: an ended print has no looks to hold.
    const held = active && !print.ended_at ? heldBy(seen.turns) : null;
    const noRoom = !print.ended_at && ((status && status.no_room) || listed.no_room);
    const told = noRoom ? { word: 'not supervised: no room', tone: 'bad', needs: true }
      : stateWordOf(print, status, waiting, mark.outcome, held);
    const failing = !print.ended_at && mark.turn && kFailingTurns.has(mark.turn.outcome);
    let why = '';
    if (status && status.printer_unread) why = status.printer_unread;
    else if (noRoom) why = noRoom;
    else if (waiting) {
      why = 'The agent asks: ' + waiting.summary + ' (for ' + duration(secondsSince(waiting.since)) + ')' +
        (held ? '. ' + held.title + '.' : '');
    }
    else if (held) why = held.title + '.';
    else if (failing) why = 'Its latest supervision turn ' + words(mark.turn.outcome) + (mark.turn.cause ? ': ' + causeWords(mark.turn) : '');
    const rank = waiting ? 0 : told.word === 'printer not answering' || noRoom || held ? 1 :
      failing ? 2 : active ? 3 : 4;
    return { print, active, status, told, why, needs: rank < 3, rank, picture: mark.picture };
  }

  function drawPrints(seen) {
    const marks = marksByPrint(seen.marks);
    const lines = ((seen.listed && seen.listed.prints) || []).map((print) => printLine(print, seen, marks));
    lines.sort((a, b) => a.rank - b.rank ||
      (instantKey(b.print.opened_at) < instantKey(a.print.opened_at) ? -1 : 1));
    const list = $('print-list');
    const kept = new Set();
    lines.forEach((line, at) => {
      const id = line.print.id;
      kept.add(id);
      let row = state.rows.get(id);
      if (!row) {
        row = printRow(id);
        state.rows.set(id, row);
      }
      drawPrintRow(row, line);
      if (list.children[at] !== row.li) list.insertBefore(row.li, list.children[at] || null);
    });
    for (const [id, row] of state.rows) {
      if (kept.has(id)) continue;
      row.li.remove();
      state.rows.delete(id);
    }
    say('prints-said', lines.length ? '' : 'The server knows no print yet.');
    drawSpending($('prints-spending'), null, seen.turns);
  }

  function printRow(id) {
    const href = printUrl(id);
    const row = {
      img: el('img', { alt: '' }),
      name: el('a', { href, class: 'name', 'data-print': id }),
      word: el('p', { class: 'state-word' }),
      why: el('p', { class: 'why' }),
      bar: el('progress', { max: '100', hidden: true }),
      left: el('p', { class: 'progress-said' }),
      facts: el('p', { class: 'facts-line' }),
      picture: null,
    };
    // The picture repeats the name's link for a pointer; the keyboard has the name.
    const thumb = el('a', { href, class: 'thumb', tabindex: '-1', 'aria-hidden': 'true' }, row.img);
    row.li = el('li', { 'data-row': id }, thumb,
      el('div', {}, row.name, row.word, row.why, row.bar, row.left, row.facts));
    return row;
  }

  function drawPrintRow(row, line) {
    const { print, told } = line;
    setText(row.name, fileName(print) || print.id);
    setText(row.word, told.word);
    setAttr(row.word, 'data-tone', told.tone || null);
    setAttr(row.li, 'data-needs', line.needs ? 'yes' : null);
    setText(row.why, line.why);
    drawProgress(row.bar, row.left, line.status && line.status.job, !!print.ended_at);
    setText(row.facts, (line.active ? 'The printer\'s current job · ' : '') + 'opened ' + when(print.opened_at));
    const imageId = line.picture && line.picture.image.id;
    if (imageId && row.picture !== imageId) {
      row.picture = imageId;
      setAttr(row.img, 'alt', pictureWords(line.picture.kind) + ', ' + when(line.picture.received_at));
      pictureUrl(imageId).then((src) => { if (row.picture === imageId) setAttr(row.img, 'src', src); },
        () => {});
    }
  }

  function fileName(print) {
    const name = print.file_name || (print.job && print.job.file_name);
    return typeof name === 'string' ? name : (name && name.name) || null;
  }

  // --- What the turns cost. ------------------------------------------------------------

  // A usage's figures in words, as the tools reported them: "2 turns,
  // US$0.0246, 63,360 tokens". The cost as the server writes it (`cost_words`,
  // or `written` for an event's usage, from the event's `words`): never rounded.
  function usageWords(usage, withTurns, written) {
    if (!usage || typeof usage !== 'object') return '';
    const parts = [];
    if (withTurns && typeof usage.turns === 'number') parts.push(usage.turns + (usage.turns === 1 ? ' turn' : ' turns'));
    if (usage.cost_usd !== undefined) parts.push(moneyOf(written || usage.cost_words, usage.cost_usd));
    const tokens = tokensOf(usage);
    if (tokens !== null) parts.push(tokens.toLocaleString('en') + ' tokens');
    return parts.join(', ');
  }

  function tokensOf(usage) {
    if (typeof usage.tokens === 'number') return usage.tokens;
    let sum = null;
    for (const [name, value] of Object.entries(usage)) {
      if (/_tokens$/.test(name) && typeof value === 'number') sum = (sum || 0) + value;
    }
    return sum;
  }

  // An amount as the server wrote it; the figure as it came, were it not written.
  function moneyOf(written, figure) {
    return typeof written === 'string' ? written : textOf(figure) + ' US dollars, as reported';
  }

  // The spending bound in words: "the bound is US$5.00 a day".
  function boundWords(bound, written) {
    // Older servers say `set`; newer ones give a bound only when one is set.
    if (!bound || bound.set === false) return 'no daily bound is set';
    const parts = [];
    if (bound.max_cost_usd_per_day !== undefined) parts.push(moneyOf(written || bound.max_cost_words, bound.max_cost_usd_per_day));
    if (bound.max_tokens_per_day !== undefined) parts.push(Number(bound.max_tokens_per_day).toLocaleString('en') + ' tokens');
    return 'the bound is ' + parts.join(' or ') + ' a day';
  }

  // `GET /v1/turns`: this print's turns (when `printNode`) and the last 24 hours'.
  function drawSpending(dayNode, printNode, answer) {
    if (!answer) return;
    const total = answer.total || {};
    const day = answer.last_24_hours || total.last_24_hours;
    const bound = answer.bound || total.bound;
    if (printNode) {
      const listed = Array.isArray(answer.turns) ? answer.turns.length : 0;
      setText(printNode, listed ? 'This print\'s turns: ' + usageWords(total, true) + '.' : 'This print has had no turn yet.');
    }
    if (!day) {
      setText(dayNode, '');
      return;
    }
    let text = 'The last 24 hours, every print: ' + (usageWords(day, true) || 'no turn') + '; ' + boundWords(bound) + '.';
    const reached = bound && bound.reached;
    if (reached) text += ' Reached: ' + textOf(reached);
    setText(dayNode, text);
    dayNode.classList.toggle('reached', !!reached);
  }
  // --- One print. ---------------------------------------------------------------------

  function openPrint(id) {
    state.view = 'print';
    state.printId = id;
    state.events = new Map();
    state.cursor = null;
    state.oldest = null;
    state.statusDue = false;
    state.turnsDue = false;
    state.status = null;
    state.latestAlert = null;
    state.latestToken = null;
    state.turns = null;
    state.recordsTurns = false;
    state.wait = { id: null, event: null, alert: null, due: false };
    state.confirming = null;
    state.told = null;
    state.camera = { shown: null, at: null, failed: null, absent: false };
    showOnly('print');
    $('print-title').textContent = 'Print ' + id;
    document.title = 'Print ' + id + ' · halvora';
    for (const node of ['print-status', 'timeline']) $(node).replaceChildren();
    for (const node of ['state-word', 'progress-said', 'latest-said', 'print-spending', 'day-spending']) setText($(node), '');
    $('latest').hidden = true;
    $('latest-img').removeAttribute('src');
    $('banner').hidden = true;
    $('progress').hidden = true;
    $('older').hidden = true;
    $('confirm-cancel').hidden = true;
    $('answer').hidden = true;
    $('held').hidden = true;
    $('key-refused').hidden = true;
    $('waiting').hidden = true;
    $('waiting-card').replaceChildren();
    $('act').hidden = false;
    say('act-said', '');
    say('print-said', 'Reading the print…');
    const first = Promise.all([readStatus(), readNewest(), readTurns()]);
    first.then(() => say('print-said', '')).then(() => (state.wait.due ? readWait() : null))
      .catch((e) => {
        if (e instanceof Stopped) return;
        if (e.status === 404) noSuchPrint(id);
        else say('print-said', e.message, 'failed');
      });
    startCamera();
    // The spending bound frees and fills with time and with other prints'
    // turns: read again every thirty seconds or so.
    let tick = 0;
    tickEvery(async () => {
      if (++tick % 15 === 0) state.turnsDue = true;
      // A printer on its way records nothing when it gets there: its status
      // is read every other tick until it does.
      const status = state.status;
      if (tick % 2 === 0 && status && !(status.print && status.print.ended_at) &&
          kPassing[printerStateOf(status.print, status)]) state.statusDue = true;
      if (state.statusDue) {
        state.statusDue = false;
        await readStatus();
      } else if (state.wait.due) {
        await readWait();
      } else if (state.turnsDue) {
        state.turnsDue = false;
        await readTurns();
      } else {
        await readNewer();
      }
      drawHead();
      drawLatest();
    });
  }

  // A print the server does not know (the address of a start it refused,
  // say) has nothing to act on: said so, with no button, and read no more.
  function noSuchPrint(id) {
    stopTicking();
    state.generation++;
    $('act').hidden = true;
    $('latest').hidden = true;
    say('print-said', 'The server knows no print ' + id + ': none was ever opened under this id. ' +
        'Go back to the prints for those it knows.', 'failed');
  }

  function history_path(query) {
    return printPath(state.printId, 'history?' + query);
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
    // What the new events did to the printer and the wait is drawn with the
    // status read after them: drawn with the one before, a print the agent
    // paused and escalated offered the buttons of a printing print first.
    if (events.some((e) => e && !state.events.has(e.id))) {
      state.status = await readJson(printPath(state.printId, 'status'));
      take(events);
      drawStatus(state.status);
      drawHead();
    }
    if (events.some((e) => e.kind === 'turn_ended')) state.turnsDue = true;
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

  // Adds the events not seen yet and draws what they change; whether any was new.
  function take(events) {
    let fresh = false;
    for (const event of events) {
      if (!event || typeof event.id !== 'string' || state.events.has(event.id)) continue;
      state.events.set(event.id, event);
      fresh = true;
    }
    if (fresh) {
      drawTimeline();
      drawHead();
      drawLatest();
    }
    return fresh;
  }

  async function readStatus() {
    state.status = await readJson(printPath(state.printId, 'status'));
    drawStatus(state.status);
    drawHead();
  }

  async function readTurns() {
    const answer = await readJson('v1/turns?print_id=' + encodeURIComponent(state.printId) + '&limit=100');
    state.turns = answer;
    if (!state.recordsTurns) {
      state.recordsTurns = true;
      drawTimeline();
    }
    drawSpending($('day-spending'), $('print-spending'), answer);
    drawHead();
  }

  // --- The first screen: the state, who is asked, the latest picture. -------------

  // The newest event of these kinds, among those read.
  function newest(kinds) {
    let found = null;
    for (const event of state.events.values()) {
      if (!kinds.includes(event.kind)) continue;
      if (!found || instantKey(event.received_at) + event.id > instantKey(found.received_at) + found.id) found = event;
    }
    return found;
  }

  // Whether a cancel of this print is under way from this page, or was
  // asked and not refused.
  function cancelAsked() {
    if (state.asking === 'cancel') return true;
    const refused = new Set();
    const asked = [];
    for (const event of state.events.values()) {
      const p = event.payload || {};
      if (event.kind === 'action_rejected') refused.add(p.action_id);
      if (event.kind === 'action_requested' && p.action && p.action.action === 'cancel') asked.push(p.action_id);
    }
    return asked.some((id) => !refused.has(id));
  }

  // Whom the print waits for: the server's word when it says so.
  function waitingOf(status) {
    const said = status && ((status.print && status.print.waiting_for_person) || status.waiting_for_person);
    if (said) return said;
    if (!status || (status.print && status.print.ended_at)) return null;
    const events = [...state.events.values()];
    if (events.some((e) => kWaitKinds.has(e.kind))) return null;
    return escalationUnanswered(events, status.job);
  }

  const kWaitKinds = new Set(['print_waiting', 'print_wait_ended']);

  // A server that records no waits: the newest assessment's escalation on a
  // paused print, which no operator's request has answered since. A server
  // that records them would have recorded this one.
  function escalationUnanswered(events, job) {
    const jobState = job ? stateName(job.state) : '';
    if (jobState !== 'paused' && jobState !== 'pausing') return null;
    let assessment = null;
    for (const event of events) {
      if (event.kind === 'agent_assessment' &&
          (!assessment || instantKey(event.received_at) > instantKey(assessment.received_at))) assessment = event;
    }
    const a = assessment && assessment.payload && assessment.payload.assessment;
    if (!a || !a.escalating) return null;
    for (const event of events) {
      const p = event.payload || {};
      if (event.kind === 'action_requested' && p.actor === 'operator' &&
          instantKey(event.received_at) > instantKey(assessment.received_at)) return null;
    }
    return { since: assessment.received_at, summary: a.summary, confidence: a.confidence,
             assessment_event_id: assessment.id };
  }

  function drawHead() {
    const status = state.status;
    if (!status) return;
    const print = status.print || {};
    const waiting = waitingOf(status);
    const ended = newest(['print_ended']);
    const held = print.ended_at ? null : heldBy(state.turns);
    const outcome = ended ? ended.payload && ended.payload.outcome : cancelAsked() ? 'cancelled' : null;
    const told = stateWordOf(print, status, waiting, outcome, held);
    const word = $('state-word');
    setText(word, told.word);
    setAttr(word, 'data-tone', told.tone || null);
    drawProgress($('progress'), $('progress-said'), status.job, !!print.ended_at);
    setHidden($('banner'), !waiting && !status.printer_unread && !status.no_room);
    if (status.printer_unread) {
      // Not a person's ask, but what keeps the print from being supervised.
      setText($('banner-title'), 'The printer does not answer');
      setText($('banner-summary'), status.printer_unread);
    } else if (status.no_room) {
      setText($('banner-title'), 'No room on the server\'s disk');
      setText($('banner-summary'), status.no_room);
    } else if (waiting) {
      const confidence = waiting.confidence !== undefined ? ' · confidence ' + words(String(waiting.confidence)) : '';
      setText($('banner-title'), 'The agent asks you to look, since ' + minuteOf(waiting.since) +
        ' (' + ago(waiting.since) + ')' + confidence);
      setText($('banner-summary'), waiting.summary);
    }
    const refused = print.ended_at ? null : keyRefusedBy(state.turns);
    setHidden($('key-refused'), !refused);
    if (refused) setText($('key-refused-said'), sentence(refused) + '.');
    setHidden($('held'), !held);
    if (held) {
      setText($('held-title'), held.title);
      setText($('held-said'), held.said);
    }
    drawButtons(print, status, drawAnswer(print, status, waiting));
    drawWaiting(waiting);
    drawTold();
  }

  // The assessment a wait is about stays above the timeline while it lasts,
  // read by its own request once the events since pushed it out of those read.
  function drawWaiting(waiting) {
    const wait = state.wait;
    if (!waiting) {
      setHidden($('waiting'), true);
      if (wait.id !== null) {
        state.wait = { id: null, event: null, alert: null, due: false, drawn: null };
        drawTimeline(); // the reminders go back to their places in it
      }
      return;
    }
    const id = waiting.assessment_event_id;
    if (wait.id !== id) {
      state.wait = { id, event: null, alert: null, due: true, drawn: null };
      drawTimeline();
      return drawWaiting(waiting);
    }
    const event = state.events.get(id) || wait.event;
    setHidden($('waiting'), !event);
    if (!event) return;
    const events = [...state.events.values()];
    const notices = noticesByEvent(events);
    const reminders = events.filter((e) => isReminder(e) && !state.events.has(noticeAbout(e)));
    const key = event.id + ' ' + (notices.get(event.id) || []).length + ' ' + reminders.length;
    if (wait.drawn === key) return;
    wait.drawn = key;
    const card = drawEvent(event, new Map(), notices.get(event.id));
    if (reminders.length) card.append(...noticeMarks(reminders, true));
    $('waiting-card').replaceChildren(card);
  }

  async function readWait() {
    const wait = state.wait;
    wait.due = false;
    try {
      await readWaitOnce(wait);
    } catch (e) {
      // Tried again a few times, never at the cost of the timeline's own reads.
      wait.tries = (wait.tries || 0) + 1;
      wait.due = wait.tries < 3;
      throw e;
    }
  }

  async function readWaitOnce(wait) {
    const status = state.status;
    const waiting = status && waitingOf(status);
    if (!waiting || waiting.assessment_event_id !== wait.id) return;
    // The printer's history at the assessment's own instant: a bounded read
    // however long the print.
    if (!state.events.has(wait.id) && waiting.since) {
      const at = encodeURIComponent(waiting.since);
      const answer = await readJson('v1/history?kinds=agent_assessment&since=' + at + '&until=' + at + '&limit=10');
      wait.event = (answer.events || []).find((e) => e && e.id === wait.id) || null;
    }
    if (!state.latestAlert) {
      const answer = await readJson('v1/history?kinds=obico_failure_alert&limit=1');
      const alert = (answer.events || [])[0];
      if (alert && alert.print_id === state.printId) wait.alert = alert;
    }
    wait.drawn = null;
    drawHead();
  }

  function pictureWords(kind) {
    switch (kind) {
      case 'obico_failure_alert': return 'The alert\'s picture';
      case 'camera_look': case 'periodic_observation': return 'The camera\'s picture';
      default: return 'The picture that came with this event';
    }
  }

  // The newer of the camera's live picture and the newest recorded one; a
  // camera that stopped answering says so, and its last picture stays with its age.
  function drawLatest() {
    const camera = state.camera;
    const recorded = [...state.events.values()].filter((e) => e.image && e.image.id)
      .reduce((a, e) => (!a || instantKey(e.received_at) > instantKey(a.received_at) ? e : a), null);
    const img = $('latest-img');
    const caption = $('latest-said');
    const live = camera.shown && (!recorded || camera.at >= new Date(recorded.received_at));
    let text = '';
    if (live) {
      state.latestToken = null;
      setAttr(img, 'src', camera.shown);
      setAttr(img, 'alt', 'The camera\'s picture');
      text = 'The camera, ' + ago(camera.at.toISOString());
    } else if (recorded) {
      const told = pictureWords(recorded.kind);
      const token = state.latestToken = {};
      setAttr(img, 'alt', told);
      pictureUrl(recorded.image.id).then((src) => {
        if (state.latestToken === token) setAttr(img, 'src', src);
      }, (e) => {
        if (!(e instanceof Stopped) && state.latestToken === token) setText(caption, told + ' could not be read: ' + e.message);
      });
      text = told + ', ' + ago(recorded.received_at);
    }
    if (camera.failed) text = camera.failed + (text ? ' Shown: ' + text.charAt(0).toLowerCase() + text.slice(1) + '.' : '');
    setHidden($('latest'), !text);
    setText(caption, text);
    caption.classList.toggle('failed', !!camera.failed);
  }

  // --- The live camera. ----------------------------------------------------------------

  function stopCamera() {
    if (state.cameraTimer) clearTimeout(state.cameraTimer);
    state.cameraTimer = null;
  }

  // While the print's page is seen, its camera's picture every few seconds,
  // which the server reads for it without recording it.
  function startCamera() {
    stopCamera();
    const generation = state.generation;
    const run = async () => {
      state.cameraTimer = null;
      if (generation !== state.generation || state.camera.absent) return;
      if (!document.hidden) {
        try {
          await readCamera();
        } catch (e) {
          if (e instanceof Stopped) return;
          state.camera.failed = 'No new picture from the camera: ' + e.message + '.';
        }
        drawLatest();
      }
      if (generation === state.generation && state.credential && !state.camera.absent) {
        state.cameraTimer = setTimeout(run, kCameraEvery);
      }
    };
    run();
  }

  async function readCamera() {
    const camera = state.camera;
    const response = await api('GET', printPath(state.printId, 'camera'));
    if (response.status === 404) {
      // A server without the live read: the recorded pictures alone.
      camera.absent = true;
      return;
    }
    if (!response.ok) {
      const said = await saidBy(response);
      camera.failed = 'No new picture from the camera: ' + textOf(said && said.message || said) + '.';
      return;
    }
    const url = URL.createObjectURL(await response.blob());
    // Shown once drawn, so that a picture never blinks out between two.
    const probe = new Image();
    probe.src = url;
    await probe.decode().catch(() => {});
    const old = camera.shown;
    camera.shown = url;
    // Pages open at once share the server's fetches: `Age` says how old this one is.
    const age = Number(response.headers.get('Age'));
    camera.at = new Date(Date.now() - (isFinite(age) && age > 0 ? age * 1000 : 0));
    camera.failed = null;
    if (old) setTimeout(() => URL.revokeObjectURL(old), 1000);
  }

  // --- The print in detail. ------------------------------------------------------------

  function drawStatus(status) {
    const print = status.print || {};
    const name = fileName(print) || (status.job && fileName(status.job));
    $('print-title').textContent = name ? name : 'Print ' + state.printId;
    document.title = ($('print-title').textContent) + ' · halvora';
    const rows = [];
    const add = (term, value) => {
      if (value === undefined || value === null || value === '') return;
      rows.push(el('dt', {}, term), el('dd', {}, value));
    };
    add('Print id', idText(print.id || state.printId));
    if (name) add('File', name);
    const printer = status.printer || {};
    const job = status.job || {};
    add('The printer says', [printer.connection !== undefined ? 'printer ' + words(stateName(printer.connection)) : '',
      job.state !== undefined ? 'job ' + words(stateName(job.state)) : ''].filter(Boolean).join(', '));
    add('Job error', job.error);
    add('Progress', progressWords(job));
    add('Temperatures', temperaturesOf(printer));
    add('Feed rate', factorOf(printer.feedrate_factor));
    add('Flow rate', factorOf(printer.flowrate_factor));
    add('Fan', reported(printer.fan_percent, ' %'));
    if (status.printer_unread) add('Printer unread', status.printer_unread);
    if (status.session) add('Supervision session', idText(status.session.session_name || textOf(status.session)));
    const turn = runningTurn([...state.events.values()]);
    if (turn) add('Supervision turn', 'running since ' + when(turn.received_at));
    const interventions = status.interventions || [];
    add('Changes in force', interventions.length ? interventions.map(interventionWords).join('; ') : 'none');
    add('Read at', clock(new Date()));
    $('print-status').replaceChildren(...rows);
  }

  // Whether a turn that an alert starts is under way, or about to start: a
  // turn started since the alert and not ended, or, from a server that
  // records turns, an alert of the last half minute that nothing followed yet.
  function turnAbout(alert) {
    const since = instantKey(alert.received_at);
    const events = [...state.events.values()];
    const turn = runningTurn(events);
    if (turn) return instantKey(turn.received_at) >= since;
    if (!state.recordsTurns || secondsSince(alert.received_at) > 30) return false;
    return !events.some((e) => kAlertFollowers.has(e.kind) && instantKey(e.received_at) >= since &&
      e.id !== alert.id);
  }
  const kAlertFollowers = new Set(['turn_started', 'turn_ended', 'agent_assessment', 'alert_not_supervised',
                                   'port_failure', 'action_requested']);

  // The turn started and not yet ended among these events.
  function runningTurn(events) {
    let latest = null;
    for (const event of events) {
      if (event.kind !== 'turn_started' && event.kind !== 'turn_ended') continue;
      if (!latest || instantKey(event.received_at) > instantKey(latest.received_at)) latest = event;
    }
    return latest && latest.kind === 'turn_started' ? latest : null;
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
  // --- The timeline, told as a story. -------------------------------------------------

  const kTurnOpeners = new Set(['turn_started', 'obico_failure_alert', 'periodic_observation']);
  const kTurnClosers = new Set(['turn_ended']);
  const kTurnTrailers = new Set(['supervision_session_opened', 'agent_assessment']);
  // Told in the turn's one session line, not as events of their own.
  const kSessionKinds = new Set(['turn_started', 'turn_ended', 'supervision_session_opened']);
  // Told as marks on the event they were about.
  const kNoticeKinds = new Set(['notification_sent', 'notification_failed']);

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
    // A server that answers `GET /v1/turns` records them, whether or not
    // the events read hold one: a long wait's looks may be all there is.
    const hasTurnRecords = state.recordsTurns ||
      events.some((e) => e.kind === 'turn_started' || e.kind === 'turn_ended');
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

  // What the notifiers did about each event, by the event's id; and those
  // about an event this page has not read. A wait's reminders repeat its
  // escalation, and are told on the escalation's assessment where it is read.
  function noticesByEvent(events) {
    const by = new Map();
    const escalationOf = new Map();
    for (const event of events) {
      if (event.kind === 'print_waiting' && event.payload && event.payload.assessment_event_id) {
        escalationOf.set(event.id, event.payload.assessment_event_id);
      }
    }
    const read = new Set(events.map((e) => e.id));
    for (const event of events) {
      if (!kNoticeKinds.has(event.kind)) continue;
      let about = (event.payload && event.payload.about_event_id) || '';
      if (isReminder(event) && read.has(escalationOf.get(about))) about = escalationOf.get(about);
      if (!by.has(about)) by.set(about, []);
      by.get(about).push(event);
    }
    return by;
  }

  // What a notice told of, by its kind.
  const kNoticeWords = {
    escalation: 'that the agent asks a person to look', reminder: 'that the print still waits for a person',
    wait_ended: 'that the print waits no more', print_stopped: 'that the print stopped',
    turn_failed: 'that a supervision turn failed', printer_unread: 'of the printer\'s answering',
    not_supervised: 'that something was not supervised', spending_bound: 'of the daily spending bound',
    test: 'a test message',
  };

  function noticeWords(kind) {
    return kNoticeWords[kind] || 'of ' + words(String(kind || 'something'));
  }

  // "Told phone, email" and each target that could not be told, in words;
  // with `what`, what they were told of too ("Told phone twice: that the
  // print still waits for a person"), for marks that stand apart from their event.
  function noticeMarks(notices, what) {
    const reminders = notices.filter(isReminder);
    return [...toldMarks(notices.filter((e) => !isReminder(e)), what), ...reminderMarks(reminders)];
  }

  // Each reminder sent, a line of its own with when and whom it reminded:
  // one round reminds each target once, and a target told again starts the
  // next. Those that failed are told as marks of their own.
  function reminderMarks(reminders) {
    const rounds = [];
    let round = null;
    for (const event of reminders.slice().sort((a, b) => (instantKey(a.received_at) < instantKey(b.received_at) ? -1 : 1))) {
      if (event.kind !== 'notification_sent') continue;
      const target = String((event.payload || {}).target);
      if (!round || round.targets.includes(target)) rounds.push(round = { at: event.received_at, targets: [] });
      round.targets.push(target);
    }
    const failed = reminders.filter((e) => e.kind !== 'notification_sent');
    return [...rounds.map((r) => el('p', { class: 'told reminder', 'data-kind': 'notification_sent' },
      'Reminded ' + r.targets.join(', ') + ' at ' + when(r.at) + ' that the print still waits for a person.')),
    ...toldMarks(failed, true)];
  }

  // "Told phone, email", and each target that could not be told.
  function toldMarks(notices, what) {
    const told = [];
    const times = new Map();
    const failed = new Map();
    for (const event of notices) {
      const p = event.payload || {};
      const target = String(p.target);
      if (event.kind === 'notification_sent') {
        if (!told.includes(target)) told.push(target);
        times.set(target, (times.get(target) || 0) + 1);
        failed.delete(target);
      } else if (!told.includes(target)) {
        failed.set(target, p);
      }
    }
    const kinds = [...new Set(notices.map((e) => (e.payload || {}).notice).filter(Boolean))];
    const of = what && kinds.length ? ': ' + kinds.map(noticeWords).join('; ') : '';
    const most = Math.max(0, ...times.values());
    const count = what && most > 1 ? (most === 2 ? ' twice' : ' ' + most + ' times') : '';
    const marks = [];
    if (told.length) marks.push(el('p', { class: 'told', 'data-kind': 'notification_sent' }, 'Told ' + told.join(', ') + count + of));
    for (const [target, p] of failed) {
      marks.push(el('p', { class: 'told failed', 'data-kind': 'notification_failed' },
        'Could not tell ' + target + (what && p.notice ? ' ' + noticeWords(p.notice) : '') + ': ' + p.error +
        (p.gave_up ? '; it gave up.' : '; it will try again.')));
    }
    return marks;
  }

  function drawTimeline() {
    const events = sorted();
    const actions = new Map();
    state.latestAlert = null;
    for (const event of events) {
      if (event.kind === 'action_requested' && event.payload) {
        actions.set(event.payload.action_id, Object.assign({}, event.payload, { words: event.words }));
      }
      if (event.kind === 'obico_failure_alert') state.latestAlert = event;
    }
    const notices = noticesByEvent(events);
    const ids = new Set(events.map((e) => e.id));
    // Notices about an event not read stand in the story at their own time,
    // each saying what it told; those about a read event are marks on it.
    // A wait's reminders are marks on the wait's assessment above the timeline.
    const story = events.filter((e) => !kNoticeKinds.has(e.kind) ||
      (!ids.has(noticeAbout(e)) && !(state.wait && state.wait.id && isReminder(e))));
    const items = runsOfLooks(grouped(story)).reverse().map((item) => {
      if (item.looks) return drawLooks(item, notices);
      const shown = item.turn ? item.events.filter((e) => !kSessionKinds.has(e.kind)) : item.events;
      const drawn = shown.slice().reverse().map((event) => drawEvent(event, actions, notices.get(event.id)));
      if (!item.turn) return drawn[0];
      const first = item.events[0];
      const escalated = item.events.some((e) => e.kind === 'agent_assessment' && e.payload &&
        e.payload.assessment && e.payload.assessment.escalating);
      const session = sessionLine(item.events);
      return el('li', { class: 'turn' + (session.failed ? ' failed' : '') },
        el('h3', {}, 'Supervision turn from ' + when(first.received_at) +
          (escalated ? ' — escalated to a person' : '')),
        el('p', { class: 'session-line' }, session.text,
          session.session ? [' (session ', idText(session.session), ')'] : null),
        el('ol', {}, drawn));
    });
    // What a person unfolded stays unfolded when new events come.
    const unfolded = [...$('timeline').querySelectorAll('[data-event]')].flatMap((event) =>
      [...event.querySelectorAll('details')].map((d, i) => (d.open ? [event.dataset.event, i] : null)))
      .filter(Boolean);
    $('timeline').replaceChildren(...items);
    for (const [id, i] of unfolded) {
      const event = $('timeline').querySelector('[data-event="' + CSS.escape(id) + '"]');
      const details = event && event.querySelectorAll('details')[i];
      if (details) details.open = true;
    }
  }

  function isReminder(event) {
    return kNoticeKinds.has(event.kind) && event.payload && event.payload.notice === 'reminder';
  }

  function noticeAbout(event) {
    return (event.payload && event.payload.about_event_id) || '';
  }

  // The looks that started no turn, a run of them to an item, with the
  // notices about unread events told meanwhile (a waiting print's reminders):
  // { looks: [...], notices: [...] }, oldest first.
  function runsOfLooks(items) {
    const out = [];
    let run = null;
    for (const item of items) {
      const event = !item.turn && item.events.length === 1 ? item.events[0] : null;
      if (event && event.kind === 'periodic_observation') {
        if (!run) out.push(run = { looks: [], notices: [] });
        run.looks.push(event);
        continue;
      }
      if (event && run && kNoticeKinds.has(event.kind)) {
        run.notices.push(event);
        continue;
      }
      run = null;
      out.push(item);
    }
    // A lone look is told as it is; notices held by a run stay its marks.
    return out.flatMap((item) => (item.looks && item.looks.length === 1 && !item.notices.length
      ? [{ turn: false, events: item.looks }] : [item]));
  }

  // A run of looks in one line: how many since when, the latest's words and
  // picture; the others folded, their pictures read only once unfolded.
  function drawLooks(run, notices) {
    const latest = run.looks[run.looks.length - 1];
    const first = run.looks[0];
    const count = run.looks.length;
    const node = drawEvent(latest, new Map(), notices.get(latest.id));
    node.classList.add('looks');
    // Where an unfolded run is found again when new looks join it.
    setAttr(node, 'data-event', first.id);
    setAttr(node, 'data-looks', count);
    const line = node.querySelector('.line');
    line.textContent = (count === 1 ? 'Looked once at ' : 'Looked ' + count + ' times since ') + minuteOf(first.received_at) +
      ' · latest: ' + lookLine(latest.payload || {}).replace(/^Looked: /, '');
    const others = run.looks.slice(0, -1).reverse();
    if (others.length) {
      const list = el('ol', {});
      const details = el('details', {}, el('summary', {}, others.length === 1 ? 'The look before'
        : 'The ' + others.length + ' looks before'), list);
      details.addEventListener('toggle', () => {
        if (!details.open || list.childElementCount) return;
        list.append(...others.map((look) => el('li', { 'data-event': look.id },
          el('time', { datetime: look.received_at }, when(look.received_at)), ' ',
          lookLine(look.payload || {}).replace(/^Looked: /, ''),
          look.image && look.image.id ? picture(look.image.id, pictureWords(look.kind)) : null)));
      });
      // Before the latest look's own figures, which stay folded too.
      node.querySelector('details') ? node.insertBefore(details, node.querySelector('details')) : node.append(details);
    }
    const told = run.notices.length ? noticeMarks(run.notices, true) : [];
    node.append(...told);
    return node;
  }

  // One line for a turn: its tool, how long it took, its outcome and what
  // it cost as the tool reported it.
  function sessionLine(events) {
    const started = events.find((e) => e.kind === 'turn_started');
    const ended = events.find((e) => e.kind === 'turn_ended');
    const opened = events.find((e) => e.kind === 'supervision_session_opened');
    const p = (ended && ended.payload) || (started && started.payload) || {};
    const parts = [];
    if (p.tool) parts.push(p.tool + (p.model ? ' (' + p.model + ')' : ''));
    const session = p.session_id || (opened && opened.payload && opened.payload.session_name);
    if (!ended) {
      if (!started) return { text: 'The turn\'s own records are not on this timeline.', failed: false };
      parts.push('running for ' + duration(secondsSince(started.payload.started_at || started.received_at)));
      return { text: parts.join(' · '), failed: false };
    }
    const written = (ended && ended.words) || {};
    if (written.duration) parts.push(written.duration);
    else if (p.outcome === 'interrupted') parts.push('its end is unknown');
    parts.push(words(String(p.outcome || 'unknown')));
    const spent = usageWords(p.usage, false, written.cost);
    parts.push(spent || 'no cost reported');
    if (p.past_the_bound || (started && started.payload && started.payload.past_the_bound)) {
      parts.push('past the daily bound');
    }
    let text = parts.join(' · ');
    if (p.cause) text += '. ' + sentence(causeWords(p));
    return { text, session, failed: p.outcome && p.outcome !== 'answered' };
  }

  // An id, which breaks only at its hyphens.
  function idText(id) {
    return el('span', { class: 'id' }, id);
  }
  const kIdShape = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
  function factList(facts) {
    return el('dl', {}, facts.map(([term, value]) =>
      [el('dt', {}, term), el('dd', {}, typeof value === 'string' && kIdShape.test(value) ? idText(value) : value)]));
  }

  function drawEvent(event, actions, notices) {
    const told = describe(event, actions);
    const classes = ['event'];
    if (told.escalation) classes.push('escalation');
    if (told.refused) classes.push('refused');
    if (told.failed) classes.push('failed');
    if (told.look) classes.push('look');
    if (told.notice) classes.push('notice');
    const node = el('li', { class: classes.join(' '), 'data-kind': event.kind, 'data-event': event.id },
      told.line ? el('p', { class: 'line' }, told.line) : el('h4', {}, told.title),
      el('time', { datetime: event.received_at }, when(event.received_at)),
      told.flag ? el('p', { class: 'flag' }, told.flag) : null,
      (told.paragraphs || []).filter((text) => text !== undefined && text !== null && text !== '')
        .map((text) => el('p', {}, text)),
      told.facts && told.facts.length ? factList(told.facts) : null,
      (told.sentences || []).map(([what, value]) => el('p', { class: 'recorded' }, what + ': ',
        kIdShape.test(value) ? idText(value) : value, '.')),
      told.folded && told.folded.length
        ? el('details', {}, el('summary', {}, told.foldedTitle || 'Everything it recorded'), factList(told.folded))
        : null,
      notices ? noticeMarks(notices) : null);
    if (event.image && event.image.id) {
      const figure = picture(event.image.id, told.pictureWords || pictureWords(event.kind));
      if (told.look) node.prepend(figure);
      else node.append(figure);
    }
    return node;
  }

  // The URL of a picture's bytes, read once with the credential.
  function pictureUrl(imageId) {
    let url = state.pictures.get(imageId);
    if (!url) {
      url = api('GET', 'v1/images/' + encodeURIComponent(imageId) + '/content').then(async (response) => {
        if (!response.ok) throw new Error(textOf(await saidBy(response)));
        const src = URL.createObjectURL(await response.blob());
        state.pictures.set(imageId, src);
        return src;
      });
      state.pictures.set(imageId, url);
      url.catch(() => state.pictures.delete(imageId));
    }
    return Promise.resolve(url);
  }

  function picture(imageId, told) {
    const img = el('img', { alt: told, loading: 'lazy' });
    const caption = el('figcaption', {}, told);
    const figure = el('figure', {}, img, caption);
    pictureUrl(imageId).then((src) => { img.src = src; }, (e) => {
      if (e instanceof Stopped) return;
      img.remove();
      caption.textContent = told + ': it could not be read (' + e.message + ').';
    });
    return figure;
  }

  function actorWords(actor) {
    if (actor === 'operator') return 'The operator';
    if (actor === 'system') return 'The server';
    if (actor && actor.agent) return 'The agent';
    return 'Someone (' + textOf(actor) + ')';
  }

  // What an action asks, in words; `written` is its event's `words`, which
  // write how long a timed change lasts.
  function actionWords(action, written) {
    if (!action) return 'an action';
    const kind = action.action;
    const lasting = written && written.duration ? ' for ' + written.duration : '';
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
      case 'answer':
        return 'answer the agent: ' + (kDispositionWords[action.answer] || words(String(action.answer)));
      case 'acknowledge_failure':
        return 'acknowledge the alert' + (action.disposition ? ': ' + (kDispositionWords[action.disposition] || words(String(action.disposition))) : '');
      default: return words(String(kind));
    }
  }

  // A policy's refusal in words, as the messages word it: never its code
  // name or its figures as JSON.
  function refusalWords(rejected) {
    if (rejected !== null && rejected !== undefined && typeof rejected !== 'string' && typeof rejected !== 'object') {
      return textOf(rejected);
    }
    const [name, d] = typeof rejected === 'string' ? [rejected, {}]
      : Object.entries(rejected || {})[0] || ['', {}];
    const of = d && typeof d === 'object' ? d : {};
    const figure = (value) => (typeof value === 'number' ? String(value) : textOf(value ?? '?'));
    switch (name) {
      case 'invalid_from_state':
        return 'the printer was ' + (typeof of.state === 'string' ? of.state : 'in another state');
      case 'no_active_print': return 'no print was open';
      case 'actor_may_not_request':
        return 'the server\'s configuration does not let ' +
          (of.actor_class === 'agent' ? 'the agent' : words(String(of.actor_class ?? 'this actor'))) + ' ask for it';
      case 'min_interval_not_elapsed':
        return 'the agent had acted ' + figure(of.since_last_s) + ' s before, and the policy keeps ' +
          figure(of.interval_s) + ' s between its actions';
      case 'out_of_bounds': {
        const allowed = of.allowed && typeof of.allowed === 'object' ? of.allowed : {};
        return figure(of.requested) + ' is not between ' + figure(allowed.min) + ' and ' + figure(allowed.max) +
          ', as the policy allows';
      }
      case 'unsupported_adjustable': return 'the server\'s configuration allows no change of it';
      case 'current_value_unreported':
        return 'the printer does not report the value now, so it could not be set back';
      case 'spool_refused': return String(of.detail);
      case '': return 'for a reason it did not record';
      default:
        return words(name) + (Object.keys(of).length
          ? ': ' + flat(of).map(([k, v]) => k + ' ' + valueWords(v)).join(', ')
          : '');
    }
  }

  function describe(event, actions) {
    const p = event.payload && typeof event.payload === 'object' ? event.payload : {};
    switch (event.kind) {
      case 'obico_failure_alert': {
        const print = p.print && typeof p.print === 'object' ? p.print : p;
        return {
          title: p.is_warning ? 'A warning from Obico' : 'Failure alert from Obico',
          paragraphs: [
            print.file_name ? 'About the print of ' + print.file_name + '.' : null,
            p.print_paused ? 'Obico says it paused the print.' : null,
          ],
          pictureWords: 'The alert\'s picture',
        };
      }
      case 'agent_assessment': {
        const a = p.assessment || {};
        return {
          title: 'The agent\'s assessment',
          escalation: !!a.escalating,
          flag: a.escalating ? 'Escalated: the agent asks a person to look' : null,
          paragraphs: [a.summary],
          facts: [
            ['Confidence', a.confidence !== undefined ? words(String(a.confidence)) : undefined],
            ['Should the print continue', a.should_continue ? 'yes' : 'no'],
            ['What it did', didWords(a.did, turnActions(event))],
            ['Why', a.why],
          ].filter(([, v]) => v !== undefined && v !== ''),
        };
      }
      case 'action_requested': {
        const action = p.action || {};
        const reason = action.reason ?? p.reason;
        return {
          title: actorWords(p.actor ?? action.actor) + ' asked to ' + actionWords(action, event.words),
          facts: [['Why', reason]].filter(([, v]) => v),
        };
      }
      case 'action_executed': {
        const asked = actions.get(p.action_id);
        if (asked && asked.action && asked.action.action === 'acknowledge_failure') {
          return { title: 'Recorded: ' + actorWords(asked.actor ?? asked.action.actor).replace(/^The /, 'the ') + ' acknowledged the alert: ' +
            (kDispositionWords[asked.action.disposition] || words(String(asked.action.disposition))) +
            ' (nothing is sent to the printer for it)' };
        }
        return { title: 'Carried out on the printer: ' + (asked ? actionWords(asked.action, asked.words) : 'an action not read here') };
      }
      case 'action_rejected': {
        const asked = actions.get(p.action_id);
        const decision = p.decision || {};
        return {
          title: 'Refused: ' + (asked ? actionWords(asked.action, asked.words) : 'an action not read here'),
          refused: true,
          paragraphs: ['The policy refused it: ' + refusalWords(decision.rejected ?? decision)],
        };
      }
      case 'notification_sent':
        return { title: 'Told ' + p.target + ' ' + noticeWords(p.notice), notice: true };
      case 'notification_failed':
        return { title: 'Could not tell ' + p.target + ' ' + noticeWords(p.notice), failed: true,
                 paragraphs: [String(p.error) + (p.gave_up ? '; it gave up.' : '; it will try again.')] };
      case 'print_started':
        return { title: 'Print started' + (p.file_name ? ': ' + p.file_name : ''),
                 paragraphs: [p.started_by ? 'Started through the server.' : 'Found printing on the printer.',
                   loadedWords(p.loaded)] };
      case 'print_ended':
        return { title: 'Print ended: ' + (kOutcomeWords[p.outcome] || words(String(p.outcome))),
                 paragraphs: [p.reason ? sentence(String(p.reason)) + '.' : null] };
      case 'supervision_session_closed':
        return { title: 'The agent\'s session for this print closed' };
      case 'camera_look': {
        // A person's look, or an agent's that found nothing new, hands the
        // agent nothing: the picture is what happened.
        const delivered = Array.isArray(p.delivered) ? p.delivered.length : 0;
        const waited = p.waited_s > 0 && event.words && event.words.waited;
        const camera = event.image && event.image.id ? 'The camera\'s picture was taken for it'
          : 'No picture from the camera is recorded with it';
        return { title: 'A look at the camera',
                 paragraphs: [camera + (waited ? ', after waiting ' + waited + ' for what came meanwhile' : '') + '.',
                   delivered ? 'The agent was handed ' + (delivered === 1 ? 'the event' : 'the ' + delivered + ' events') +
                     ' that came for it meanwhile.' : null],
                 pictureWords: 'The camera\'s picture' };
      }
      case 'preflight_checked':
        return preflightWords(p.preflight || {});
      case 'periodic_observation':
        return { look: true, line: lookLine(p), folded: flat(p), foldedTitle: 'Everything the printer said' };
      case 'port_failure':
        return { title: 'Something failed: ' + words(String(p.site)), failed: true, paragraphs: [p.detail] };
      case 'print_waiting':
        return { title: 'Waiting for a person', escalation: true, paragraphs: [p.summary],
                 facts: [['Since', p.since ? when(p.since) : undefined],
                   ['Confidence', p.confidence !== undefined ? words(String(p.confidence)) : undefined]]
                   .filter(([, v]) => v !== undefined) };
      case 'print_wait_ended':
        return { title: 'No longer waiting for a person' +
                   (event.words && event.words.waited ? ', ' + event.words.waited : ''),
                 paragraphs: [waitEndWords(p)] };
      case 'spending_bound_reached': {
        const written = event.words || {};
        return { title: 'The daily spending bound is reached', failed: true,
                 paragraphs: ['The last 24 hours\' turns spent ' + (usageWords(p.spent, true, written.spent_cost) || 'nothing reported') +
                   '; ' + boundWords(p.bound, written.bound_cost) + '.'] };
      }
      case 'spending_bound_freed':
        return { title: 'The daily spending bound is free again',
                 paragraphs: ['The last 24 hours\' turns spent ' +
                   (usageWords(p.spent, true, (event.words || {}).spent_cost) || 'nothing reported') + '.'] };
      case 'alert_not_supervised':
        return { title: 'A failure alert was not supervised', failed: true, paragraphs: [p.reason] };
      case 'intervention_expired':
        return { title: 'A timed change ended: ' + adjustableWords(p.adjustable),
                 paragraphs: [interventionOutcomeWords(p.outcome)] };
      case 'startup_reconciliation':
        return startupWords(p);
      case 'printer_unread':
        return { title: 'The printer could not be read', failed: true,
                 paragraphs: [p.error ? 'It said: ' + p.error : null] };
      case 'printer_read_again':
        return { title: 'The printer answers again' +
                   (event.words && event.words.unread ? ', after ' + event.words.unread + ' unread' : '') };
      case 'print_untracked':
        return { title: 'This print\'s filament is not counted', paragraphs: [p.reason] };
      case 'turn_started':
        return { title: 'The agent\'s turn started', paragraphs: [sessionLine([event]).text] };
      case 'turn_ended': {
        const line = sessionLine([event]);
        return { title: 'The agent\'s turn ended', failed: line.failed, paragraphs: [line.text] };
      }
      case 'supervision_session_opened':
        return { title: 'The agent\'s session for this print opened',
                 paragraphs: [p.session_name ? 'Its name: ' + p.session_name + '.' : null] };
      default:
        // A kind this page has no words of its own for: its name, and what
        // it recorded, a sentence each.
        return { title: 'Recorded: ' + words(event.kind) + '.', sentences: flat(p) };
    }
  }

  const kAdjustableWords = { feedrate: 'the feed rate', flowrate: 'the flow rate', bed_target: 'the bed\'s temperature',
                             fan: 'the fan' };

  function adjustableWords(adjustable) {
    const name = String(adjustable || '');
    const tool = /^tool_target:(\d+)$/.exec(name);
    if (tool) return 'tool ' + tool[1] + '\'s temperature';
    return kAdjustableWords[name] || words(name || 'a setting');
  }

  // What became of a timed change: "restored", or {"superseded": {...}}.
  function interventionOutcomeWords(outcome) {
    const name = typeof outcome === 'string' ? outcome : outcome && Object.keys(outcome)[0];
    switch (name) {
      case 'restored': return 'The value it replaced was set back.';
      case 'restore_unavailable': return 'Nothing was set back: the value before it was not known, or no longer in force.';
      case 'still_active': return 'It is still in force.';
      case 'superseded': return 'A later change took its place.';
      default: return name ? sentence(words(String(name))) + '.' : '';
    }
  }

  // What the server concluded of the print when it started again.
  function startupWords(p) {
    const outcome = p.outcome;
    const name = typeof outcome === 'string' ? outcome : outcome && Object.keys(outcome)[0];
    const of = (outcome && typeof outcome === 'object' && outcome[name]) || {};
    const title = 'The server started again';
    switch (name) {
      case 'print_adopted':
        return { title, paragraphs: ['It found this print still open on the printer and supervises it on.'] };
      case 'session_resumed':
        return { title, paragraphs: ['It took up the agent\'s session for this print' +
          (of.session_name ? ' (' + of.session_name + ')' : '') + ' again.'] };
      case 'intervention_expired':
        return { title, paragraphs: ['A timed change to ' + adjustableWords(of.adjustable) +
          ' fell due while it was stopped. ' + interventionOutcomeWords(of.outcome)] };
      default:
        return { title, sentences: flat(p) };
    }
  }

  // The filament check of a start, a sentence for the check and one for
  // each tool: "Tool 0: spool PLA black holds 120 g; the file needs 40 g and
  // 5 g to spare: enough."
  const kVerdictWords = {
    passed: 'enough filament', unchecked: 'not checked', insufficient: 'not enough filament',
    unverified_spool: 'a spool whose figures cannot be relied on', no_analysis: 'the printer has no analysis of the file',
    overridden: 'not enough, and the start asked to go on all the same', warned: 'not enough, which the spool policy only warns of',
  };
  function verdictWords(verdict) {
    const name = stateName(verdict);
    return kVerdictWords[name] || words(String(name));
  }
  function grams(figure) {
    return Math.round(Number(figure)) + ' g';
  }
  function preflightWords(check) {
    const tools = Array.isArray(check.tools) ? check.tools : [];
    const lines = tools.map((line) => {
      const l = line || {};
      const spool = l.spool_id === undefined && l.spool_name === undefined ? null
        : 'spool ' + (l.spool_name ? l.spool_name : textOf(l.spool_id));
      const parts = [];
      if (!spool) parts.push('no spool is loaded');
      else parts.push(spool + (typeof l.remaining_g === 'number' ? ' holds ' + grams(l.remaining_g) : ''));
      if (typeof l.required_g === 'number') {
        parts.push('the file needs ' + grams(l.required_g) +
          (typeof l.buffer_g === 'number' ? ' and ' + grams(l.buffer_g) + ' to spare' : ''));
      }
      return 'Tool ' + textOf(l.tool) + ': ' + parts.join('; ') + ': ' + verdictWords(l.verdict) + '.';
    });
    return { title: 'The filament was checked before the start: ' + verdictWords(check.verdict),
             failed: ['insufficient', 'unverified_spool'].includes(stateName(check.verdict)),
             paragraphs: [check.file_name ? 'For ' + check.file_name + '.' : null,
               ...(lines.length ? lines : ['No tool was named for the file, so none was checked.'])] };
  }

  // The spools a print started with: "Loaded: spool 0190… on tool 0."
  function loadedWords(loaded) {
    if (!Array.isArray(loaded) || !loaded.length) return null;
    return 'Loaded: ' + loaded.map((spool) => 'spool ' + spoolCalled(spool && spool.spool_id) +
      (spool && spool.tool !== undefined ? ' on tool ' + spool.tool : '')).join(', ') + '.';
  }

  // A spool by its name, as a preflight or its registration on the page
  // gave it; its id where none did.
  function spoolCalled(id) {
    for (const e of state.events.values()) {
      const p = e.payload && typeof e.payload === 'object' ? e.payload : {};
      if (p.spool && p.spool.id === id && p.spool.name) return String(p.spool.name);
      const tools = p.preflight && Array.isArray(p.preflight.tools) ? p.preflight.tools : [];
      const named = tools.find((l) => l && l.spool_id === id && l.spool_name);
      if (named) return String(named.spool_name);
    }
    return textOf(id);
  }

  // Why a wait for a person ended.
  function waitEndWords(p) {
    switch (p.cause) {
      case 'operator': return 'The operator asked to ' + words(String(p.request || 'act')) + '.';
      case 'failure_alert': return 'A new failure alert came.';
      case 'printer': return p.reason ? sentence(String(p.reason)) + '.'
                                      : 'The printer reports the job ' + words(String(p.job_state || 'changed')) + '.';
      default: return p.cause ? sentence(words(String(p.cause))) + '.' : '';
    }
  }

  // A periodic look in one line: "Looked: printing, 42 % done, tool 0 210 °C, bed 60 °C".
  function lookLine(p) {
    const parts = [];
    const job = p.job || {};
    const printer = p.printer || {};
    if (job.state !== undefined) parts.push(words(stateName(job.state)));
    else if (printer.connection !== undefined) parts.push('printer ' + words(stateName(printer.connection)));
    const done = progressWords(job);
    if (done) parts.push(done);
    const heat = [...(printer.tools || []).map((tool, i) => [(printer.tools.length > 1 ? 'tool ' + i : 'tool'), tool]),
      ['bed', printer.bed]].filter(([, h]) => h && reported(h.actual_c, ' °C'))
      .map(([name, h]) => name + ' ' + reported(h.actual_c, ' °C'));
    parts.push(...heat);
    if (!p.printer && !p.job) parts.push('the printer could not be read');
    return 'Looked: ' + parts.join(', ');
  }

  // What a `halvora` command's exit status says went wrong, after "which";
  // the notices word it the same.
  const kExitWords = {
    2: 'which was not a command the server takes', 3: 'which could not reach the server',
    4: 'which the server did not admit', 5: 'which the server refused',
    6: 'which named a file not on its host', 9: 'which got no fresh picture',
  };

  // What the agent's commands were for, by name.
  const kCommandWords = {
    context: 'read the print\'s context', status: 'read the print\'s status',
    history: 'read the print\'s timeline', printer_history: 'read the printer\'s history',
    look: 'looked at the camera', image: 'read a picture', prints: 'listed the prints',
    manifest_get: 'read the manifest', spools: 'read the spools', spool: 'read a spool',
    turns: 'read the turns', preflight: 'checked the filament',
    pause: 'paused the print', resume: 'resumed the print', cancel: 'cancelled the print',
    acknowledge_failure: 'acknowledged the failure alert',
    set_feedrate_factor: 'set the feed rate', set_flowrate_factor: 'set the flow rate',
    set_tool_target_c: 'set a tool\'s temperature', set_bed_target_c: 'set the bed\'s temperature',
    set_fan_percent: 'set the fan',
  };

  // What the agent asked for, as a request.
  const kAskedWords = {
    pause: 'pause the print', resume: 'resume the print', cancel: 'cancel the print',
    acknowledge_failure: 'acknowledge the failure alert',
    set_feedrate_factor: 'set the feed rate', set_flowrate_factor: 'set the flow rate',
    set_tool_target_c: 'set a tool\'s temperature', set_bed_target_c: 'set the bed\'s temperature',
    set_fan_percent: 'set the fan',
  };

  // How the agent's requests ended in the turn that gave `assessment`, by
  // command, as the server judged it for its messages: one rule, so that a
  // pause refused on a paused print reads here as it does there.
  function turnActions(assessment) {
    const ended = assessment.words && assessment.words.ended;
    return ended && typeof ended === 'object' ? ended : {};
  }

  // One of the agent's requests as it ended, in words: never an exit status.
  function endedWords(name, done, figure, ended) {
    const asked = (kAskedWords[name] || words(name)) + figure;
    if (ended.was === 'done') return done + figure;
    if (ended.was === 'not_done') return 'asked to ' + asked + ', which the printer did not carry out';
    if (ended.was === 'found_paused') return 'found the print was already paused';
    return 'asked to ' + asked + ', which the policy refused: ' + refusalWords(ended.rejected);
  }

  // "What it did": the agent's commands as a short list of what each did,
  // the whole command lines folded beneath; other text as it is. `actions`
  // (from `turnActions`) says how its requests ended.
  function didWords(did, actions) {
    if (typeof did !== 'string' || !did) return did;
    const found = [...did.matchAll(/`([^`]*)`(?:,? which exited (-?\d+))?/g)]
      .map((m) => ({ line: m[1], exit: m[2], words: m[1].trim().split(/\s+/) }))
      .map((c) => ({ ...c, at: c.words.findIndex((w) => /(^|\/)halvora$/.test(w)) }))
      .filter((c) => c.at >= 0 && c.words[c.at + 1]);
    if (!found.length) return did;
    const items = found.map((c) => {
      const name = c.words[c.at + 1].replace(/-/g, '_');
      let text = kCommandWords[name] || 'ran ' + name;
      const value = c.line.match(/--(?:factor|target-c|percent|disposition)[ =](\S+)/);
      const figure = value ? ' (' + value[1].replace(/^'|'$/g, '') + ')' : '';
      const ended = actions && actions[name];
      if (ended) {
        const failed = ended.was !== 'done' && ended.was !== 'found_paused';
        return el('li', { class: failed ? 'failed' : null }, endedWords(name, text, figure, ended));
      }
      text += figure;
      const failed = c.exit !== undefined && c.exit !== '0';
      return el('li', { class: failed ? 'failed' : null }, text + (failed ? ', ' + (kExitWords[c.exit] || 'which failed') : ''));
    });
    return [el('ul', { class: 'did' }, items),
      el('details', {}, el('summary', {}, 'The whole commands'),
        found.map((c) => el('p', {}, el('code', {}, c.line))))];
  }

  // A record's member name as words: "waited s" is "Waited (seconds)".
  const kUnits = [[/_s$/, ' (seconds)'], [/_ms$/, ' (milliseconds)'], [/_c$/, ' (°C)'], [/_g$/, ' (grams)'],
                  [/_mm$/, ' (mm)'], [/_usd$/, ' (US dollars)'], [/_percent$/, ' (%)']];
  function fieldWords(name) {
    for (const [unit, said] of kUnits) if (unit.test(name)) return words(name.replace(unit, '')) + said;
    return words(name);
  }

  // A value as words: a name the server writes ("print_adopted") as words.
  function valueWords(value) {
    if (typeof value === 'boolean') return value ? 'yes' : 'no';
    const text = String(value);
    return /^[a-z]+(?:_[a-z0-9]+)+$/.test(text) ? words(text) : text;
  }

  // A payload as lines of "where: what", for the kinds this page has no
  // words of its own for, and the figures folded under the looks.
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
          walk(x, at ? at + ' ' + fieldWords(k) : fieldWords(k));
        }
        return;
      }
      lines.push([at || 'value', valueWords(v)]);
    };
    walk(value, prefix || '');
    return lines.map(([k, v]) => [sentence(k), v]);
  }

  // --- Acting on the print. -------------------------------------------------------------

  // The failure alert an answer acknowledges: the newest read, or the one
  // read for the wait when the looks since pushed it out of the timeline.
  function answerAlert() {
    return state.latestAlert || (state.wait && state.wait.alert) || null;
  }

  // Paused, or on its way there: the print waits either way.
  function printerPaused(status) {
    const job = printerStateOf(status && status.print, status);
    return job === 'paused' || job === 'pausing';
  }

  // Which of Pause, Resume and Cancel… can be asked now: none of an ended
  // print or one being cancelled; a printer on its way (starting, pausing,
  // resuming) can still be cancelled. A printer not read leaves each to the policy.
  function askable(print, status) {
    if (!print || print.ended_at) return new Set();
    if (status && status.printer_unread) return new Set(['pause', 'resume', 'cancel']);
    switch (printerStateOf(print, status)) {
      case 'printing': return new Set(['pause', 'cancel']);
      case 'paused': return new Set(['resume', 'cancel']);
      case 'starting': case 'pausing': case 'resuming': return new Set(['cancel']);
      case 'cancelling': case 'operational': case 'error': case 'offline': return new Set();
      default: return new Set(['pause', 'resume', 'cancel']);
    }
  }

  // The printer's buttons but those an answer shown does already: one
  // button for each thing a person can do.
  function drawButtons(print, status, answers) {
    const can = askable(print, status);
    if (answers.has('stop')) can.delete('cancel');
    if (answers.has('continue') && printerPaused(status)) can.delete('resume');
    for (const button of document.querySelectorAll('#act [data-act]')) setHidden(button, !can.has(button.dataset.act));
  }

  const kDispositionWords = { continue: 'let it continue', watch: 'keep watching it', stop: 'stop it' };

  // A person's answers, each of which settles the print or keeps it waiting;
  // the names of those shown.
  function drawAnswer(print, status, waiting) {
    const alert = answerAlert();
    const paused = printerPaused(status);
    // An alert answered already asks nothing more of a print that prints on.
    const answered = alert && [...state.events.values()].some((e) => e.kind === 'action_requested' &&
      e.payload && e.payload.action && e.payload.action.action === 'acknowledge_failure' &&
      e.payload.action.event_id === alert.id);
    const passing = printerStateOf(print, status);
    // While the agent's turn about the alert runs, what it will do is not
    // known yet: answers offered then were renamed under the finger once it
    // paused the print.
    const shown = !print.ended_at && passing !== 'cancelling' &&
      !!(waiting || (alert && (paused || !answered) && !turnAbout(alert)));
    setHidden($('answer'), !shown);
    if (!shown) return new Set();
    setText($('answer-which'), (alert ? 'Your answer to the alert of ' + minuteOf(alert.received_at)
      : 'Your answer to the agent'));
    const button = (name) => document.querySelector('#answer [data-answer=' + name + ']');
    setText(button('continue'), paused ? 'Resume it' : 'Let it print');
    setText(button('watch'), paused ? 'Keep it paused' : 'Keep watching');
    setText(button('stop'), 'Stop it…');
    // Without an alert there is nothing to acknowledge: watching is pausing.
    setHidden(button('watch'), !alert);
    // A printer still pausing takes no resume until it is paused.
    setHidden(button('continue'), passing === 'pausing' || passing === 'resuming' || (!paused && !alert));
    return new Set(['continue', 'watch', 'stop'].filter((name) => !button(name).hidden));
  }

  // Asks for one action; what the server answered, with its words.
  async function post(kind, body) {
    const response = await api('POST', printPath(state.printId, 'actions/' + kind), body);
    return { kind, body, status: response.status, said: await saidBy(response) };
  }

  // What a printer that took the command is doing: it may take its time,
  // and where it is after is said from its own words once read.
  const kPrinterDid = { pause: 'the printer took the pause', resume: 'the printer took the resume',
                        cancel: 'the printer took the cancel' };

  // What became of one request: whether it was done, and in words that say
  // what reached the printer and what did not, of this request alone.
  function outcomeOf(result) {
    const { kind, body, status, said } = result;
    const asked = actionWords(Object.assign({ action: kind }, body));
    const ack = kind === 'acknowledge_failure';
    const notSent = ack ? 'the alert is not acknowledged' : 'it did not reach the printer';
    if (status === 200) {
      if (ack) {
        return { done: true, text: 'the alert is acknowledged: ' + (kDispositionWords[body.disposition] || words(String(body.disposition))) +
          ' (a record; nothing is sent to the printer for it)' };
      }
      return { done: true, text: kPrinterDid[kind] || 'the printer took it: ' + asked };
    }
    if (status === 409) {
      const decision = said && said.record && said.record.decision;
      return { done: false, text: 'the policy refused to ' + asked + ': ' +
        (decision ? refusalWords(decision.rejected ?? decision) : textOf(said && said.error || said)) + '; ' + notSent };
    }
    if (status === 502) {
      return { done: false, text: 'the policy accepted the request to ' + asked + ', and the printer refused it: ' +
        textOf(said && said.printer_refusal || said && said.error || said) };
    }
    return { done: false, text: 'the request to ' + asked + ' was refused (' + status + '): ' +
      textOf(said && said.error || said) + '; ' + notSent };
  }

  // Asks (`ask` answers each step's result) and tells each step and what
  // became of it ("Done: …" for each done, "Refused: …" for the one
  // refused), then the print's state, which the words follow as it changes.
  // `expected` is how many steps the request takes, to say those not reached;
  // `asking` what it asks of the printer, which the page's words follow
  // until it is answered.
  async function run(ask, busy, expected, asking) {
    const buttons = [...document.querySelectorAll('#act button')];
    buttons.forEach((b) => { b.disabled = true; });
    state.told = null;
    state.asking = asking;
    say('act-said', busy);
    try {
      const told = [];
      let refused = false;
      let steps = 0;
      const did = [];
      for (const result of await ask()) {
        if (result.note) {
          told.push(sentence(result.note) + '.');
          continue;
        }
        const outcome = outcomeOf(result);
        steps++;
        if (outcome.done) did.push(result.kind);
        told.push(sentence((outcome.done ? 'done: ' : 'refused: ') + outcome.text) + '.');
        if (!outcome.done) {
          refused = true;
          break;
        }
      }
      if (!refused) $('reason').value = '';
      let text = told.join(' ');
      if (refused && expected > steps) text += ' The rest of the answer was not carried out.';
      await Promise.all([readNewer(), readStatus()]);
      // What was read by now is this answer's, or older: whatever changes
      // the print after it was someone else's doing.
      state.told = { text, tone: refused ? 'refused' : 'done', did, known: new Set(state.events.keys()) };
      drawTold();
    } catch (e) {
      if (!(e instanceof Stopped)) say('act-said', 'The action could not be asked for: ' + e.message, 'failed');
    } finally {
      state.asking = null;
      buttons.forEach((b) => { b.disabled = false; });
      $('act-said').scrollIntoView({ block: 'nearest' });
    }
  }

  // The last action's outcome, then where the print is now: the steps' words
  // stay, the rest follows the printer at each read.
  function drawTold() {
    if (!state.told) return;
    const changed = changedSince(state.told);
    const text = [state.told.text, changed, afterWords(!!changed)].filter(Boolean).join(' ');
    if ($('act-said').textContent !== text) say('act-said', text, state.told.tone);
  }

  // What was done to the printer since the answer, by someone else: who did
  // what when, of the newest such change ("The agent paused it again at
  // 17:43."); empty when nothing was.
  function changedSince(told) {
    if (!told.known) return '';
    const events = sorted();
    const asked = new Map();
    for (const event of events) {
      if (event.kind === 'action_requested' && event.payload) asked.set(event.payload.action_id, event.payload);
    }
    let change = null;
    for (const event of events) {
      if (event.kind !== 'action_executed' || told.known.has(event.id) || !event.payload) continue;
      const request = asked.get(event.payload.action_id);
      const kind = request && request.action && request.action.action;
      if (kChangedWords[kind]) change = { event, request, kind };
    }
    if (!change) return '';
    const again = change.kind === 'pause' && told.did.includes('resume');
    return actorWords(change.request.actor ?? change.request.action.actor) + ' ' + kChangedWords[change.kind] +
      (again ? ' again' : '') + ' at ' + minuteOf(change.event.received_at) + '.';
  }
  const kChangedWords = { pause: 'paused it', resume: 'resumed it', cancel: 'cancelled it' };

  // The print's state after an answer, from the server's latest status; a
  // print someone changed since is no longer where the answer left it.
  function afterWords(changed) {
    const status = state.status;
    if (!status) return '';
    const print = status.print || {};
    if (print.ended_at) {
      const ended = newest(['print_ended']);
      const outcome = print.outcome || (ended && ended.payload && ended.payload.outcome);
      return kOutcomeWords[outcome] ? 'The print is ' + kOutcomeWords[outcome] + '.' : 'The print has ended.';
    }
    const waiting = waitingOf(status);
    const job = printerStateOf(print, status);
    if (kPassing[job]) {
      return 'The printer says it is ' + kPassing[job] + (waiting ? ' The print waits for you: the reminders go on.' : '');
    }
    if (job === 'paused') {
      return 'The print ' + (changed ? 'is' : 'stays') + ' paused' +
        (waiting ? ', and it waits for you: the reminders go on.' : '.');
    }
    if (job === 'printing') return 'The printer says it is printing.';
    if (job === 'operational' && cancelAsked()) return 'The print is cancelled.';
    return job ? 'The printer says: ' + words(job) + '.' : '';
  }

  // A button's name as a person reads it on the page: "Cancel", "Resume it".
  function buttonName(button) {
    return button ? button.textContent.trim().replace(/…$/, '') : 'A button';
  }

  // What an action done from the page is recorded with: the button pressed,
  // and the words the person wrote, if any.
  function pressedReason(button, typed) {
    const written = String(typed || '').trim();
    return buttonName(button) + ' pressed on the page' + (written ? ': ' + written : '');
  }

  async function act(kind, typed) {
    const button = document.querySelector('#act [data-act=' + kind + ']');
    const body = { actor: 'operator', reason: pressedReason(button, typed ?? $('reason').value) };
    await run(async () => [await post(kind, body)], 'Asking the server to ' + actionWords({ action: kind }) + '…', 1, kind);
  }

  // An answer to the agent's ask, in one request: the server carries out
  // what it does to the printer, then records the alert's acknowledgement,
  // and answers each step. Stopping was confirmed already.
  async function answer(name, typed) {
    const alert = answerAlert();
    const paused = printerPaused(state.status);
    const button = document.querySelector('#answer [data-answer=' + name + ']');
    const body = { answer: name, reason: pressedReason(button, typed ?? $('reason').value) };
    if (alert) body.event_id = alert.id;
    const expected = (name === 'stop' || (name === 'continue' && paused) ? 1 : 0) + (alert ? 1 : 0);
    await run(async () => {
      const response = await api('POST', printPath(state.printId, 'answer'), body);
      const said = await saidBy(response);
      // Refused whole (a body or a print the server would not take): no step was tried.
      if (!said || !Array.isArray(said.steps)) {
        return [{ kind: 'answer', body: { answer: name }, status: response.status, said }];
      }
      // A print that had ended at the printer before the answer came: said first.
      const notes = typeof said.print_ended === 'string' ? [{ note: said.print_ended }] : [];
      return notes.concat(said.steps.map((step) => ({ kind: step.kind, status: step.status, said: step,
        body: step.kind === 'acknowledge_failure' ? { disposition: name } : {} })));
    }, 'Asking the server…', expected, name === 'stop' ? 'cancel' : name);
  }

  // Cancelling asks once, and there a reason may be written: `asked` is
  // what the yes does ('cancel', or the answer 'stop').
  function confirmCancel(asked) {
    state.confirming = asked;
    setText($('confirm-said'), asked === 'stop' && answerAlert()
      ? 'Stop this print? The printer cancels it, and it cannot be resumed; the alert is acknowledged with it.'
      : 'Cancel this print? The printer stops it, and it cannot be resumed.');
    setText($('cancel-yes'), asked === 'stop' ? 'Yes, stop the print' : 'Yes, cancel the print');
    $('confirm-reason').value = $('reason').value;
    $('confirm-cancel').hidden = false;
    $('cancel-no').focus();
  }

  async function lookNow() {
    const button = $('look');
    button.disabled = true;
    state.told = null;
    say('act-said', 'Asking for a fresh look at the camera…');
    try {
      const response = await api('GET', 'v1/prints/' + encodeURIComponent(state.printId) + '/look?wait_s=0');
      if (!response.ok) {
        say('act-said', 'The look was refused (' + response.status + '): ' + textOf(await saidBy(response)), 'refused');
        await readNewer();
        return;
      }
      // The look's event as the look answered it, its picture on it: a read
      // of the timeline meanwhile may have found it before the picture was.
      const look = await response.json().catch(() => null);
      if (look && look.event && typeof look.event.id === 'string') {
        state.events.set(look.event.id, Object.assign({}, state.events.get(look.event.id), look.event));
        drawTimeline();
      }
      await Promise.all([readNewer(), readStatus()]);
      // A person looks before deciding: the print still waits for the answer.
      say('act-said', 'Looked: the picture appears in the timeline once the camera has given it.' +
        (waitingOf(state.status) ? ' A look is no answer: the print still waits for yours.' : ''), 'done');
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
  // An instant's time of day when it was today, its date too otherwise.
  function when(instant) {
    const date = new Date(instant);
    if (isNaN(date)) return String(instant);
    return date.toDateString() === new Date().toDateString() ? date.toLocaleTimeString() : date.toLocaleString();
  }
  function secondsSince(instant) {
    const then = new Date(instant);
    return isNaN(then) ? 0 : Math.max(0, (Date.now() - then) / 1000);
  }
  // "less than a minute ago", "4 minutes ago", "2 h 5 min ago"
  function ago(instant) {
    return duration(secondsSince(instant)) + ' ago';
  }
  // How long from an instant to now, or the time left the printer reports,
  // which the server cannot write ahead: to the nearest whole minute, half up;
  // "less than a minute" below 60 s; hours and minutes from an hour, as the
  // server writes the durations it records.
  function duration(seconds) {
    const s = Number(seconds);
    if (!isFinite(s) || s < 60) return 'less than a minute';
    const minutes = Math.floor(s / 60 + 0.5);
    if (minutes < 60) return minutes + (minutes === 1 ? ' minute' : ' minutes');
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return hours + ' h' + (rest ? ' ' + rest + ' min' : '');
  }
  // A time of day to the minute: "16:38".
  function minuteOf(instant) {
    const date = new Date(instant);
    if (isNaN(date)) return String(instant);
    const time = date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    return date.toDateString() === new Date().toDateString() ? time : date.toLocaleDateString() + ' ' + time;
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
      if (state.camera && state.camera.shown) URL.revokeObjectURL(state.camera.shown);
      state.camera = { shown: null, at: null, failed: null, absent: false };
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
    // One tap does what a button says; what cannot be undone asks once.
    const closeConfirm = () => {
      $('confirm-cancel').hidden = true;
      state.confirming = null;
    };
    for (const button of document.querySelectorAll('#act [data-act]')) {
      button.addEventListener('click', () => {
        const kind = button.dataset.act;
        if (kind === 'cancel') {
          confirmCancel('cancel');
          return;
        }
        closeConfirm();
        act(kind);
      });
    }
    for (const button of document.querySelectorAll('#answer [data-answer]')) {
      button.addEventListener('click', () => {
        const name = button.dataset.answer;
        if (name === 'stop') {
          confirmCancel('stop');
          return;
        }
        closeConfirm();
        answer(name);
      });
    }
    $('cancel-yes').addEventListener('click', () => {
      const asked = state.confirming;
      const typed = $('confirm-reason').value;
      closeConfirm();
      if (asked === 'stop') answer('stop', typed);
      else act('cancel', typed);
    });
    $('cancel-no').addEventListener('click', () => {
      closeConfirm();
      state.told = null;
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
