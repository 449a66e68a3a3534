// A run's page: its record, laid out as a column for each thread and a
// row for each step, time going down; the state of every object after
// the step chosen, the output written up to it and the source around its
// line. Only the rows in view are drawn, and long stretches of one
// thread are folded, so that a run of 60 000 steps moves at once. Every
// text of the run is put in as text, never as markup.
"use strict";
(function () {
  const D = JSON.parse(document.getElementById("data").textContent);
  const ROW = 24; // pixels, as the style's --row
  const FOLD = 6; // a stretch of one thread longer than this is folded
  const MARGIN = 12; // rows drawn beyond the view, each way

  // ---- the record ----------------------------------------------------------

  const names = new Map(D.threads.map(([t, name]) => [t, name]));
  const objects = new Map(D.objects.map(([n, name, kind]) => [n, { name, kind }]));
  const steps = D.steps.map((a) => ({
    n: a[0], t: a[1], op: a[2], obj: a[3], mutex: a[4], read: a[5], wrote: a[6], from: a[7], marks: a[8],
    file: a[9] >= 0 ? D.files[a[9]] : "", line: a[10], fn: a[11] >= 0 ? D.functions[a[11]] : "",
  }));
  const index = new Map(steps.map((s, i) => [s.n, i]));
  for (const s of steps) {
    if (!names.has(s.t)) names.set(s.t, "thread " + s.t);
  }
  const threads = [...names.keys()].sort((a, b) => a - b);
  const column = new Map(threads.map((t, k) => [t, k]));
  const tso = D.header.memory === "tso";
  const end = D.end || {};
  const deadlocked = end.end === "deadlock";

  const who = (t) => names.get(t) || "thread " + t;
  const named = (n) => (objects.has(n) ? objects.get(n).name : n ? "object " + n : "");
  const kind = (n) => (objects.has(n) ? objects.get(n).kind : "");

  // The steps of each thread, in order, to find a thread's next step.
  const byThread = new Map(threads.map((t) => [t, []]));
  steps.forEach((s, i) => byThread.get(s.t).push(i));

  // What the story names, the steps they took what they needed from, and
  // the step that broke the rule: the line's writer, the lost store.
  const cause = (end.cause || []).filter((n) => index.has(n));
  // A deadlock's story names where each mutex held was locked: those
  // locks are its cause too.
  if (deadlocked) {
    const locks = [];
    for (const h of end.held || []) {
      const mine = byThread.get(h.thread) || [];
      for (let k = mine.length - 1; k >= 0; k--) {
        const s = steps[mine[k]];
        const taken = s.op === "wake" ? s.mutex : (s.op === "lock" || s.op === "trylock") && !(s.marks & 2) ? s.obj : 0;
        if (taken && named(taken) === h.mutex) {
          locks.push(s.n);
          break;
        }
      }
    }
    for (const n of locks.sort((a, b) => a - b)) if (!cause.includes(n)) cause.push(n);
  }
  const cited = new Set(cause);
  const edges = [];
  for (const n of cause) {
    const s = steps[index.get(n)];
    if (s.from && index.has(s.from)) edges.push([s.from, n]);
  }
  const givers = new Set(edges.map((e) => e[0]));
  // Each step that gave something, and the steps that took it.
  const takers = new Map();
  for (const s of steps) {
    if (s.from && index.has(s.from)) takers.set(s.from, [...(takers.get(s.from) || []), s.n]);
  }
  let fault = 0;
  if (D.verdict.at > 0 && cause.length) fault = cause[0];
  else if (end.lost_updates && end.lost_updates.length) fault = end.lost_updates[0].store_step;

  // Under store buffers, the step after which each buffered store reached
  // memory; a store with none was made at once.
  const flushedAfter = new Map(D.flushes.map((f) => [f[0], f[4]]));

  // The output, byte by byte: what each write wrote, where it ends.
  const bytes = new TextEncoder().encode(D.output);
  const outputEnd = new Array(steps.length);
  let written = 0;
  steps.forEach((s, i) => {
    if (s.op === "output" && typeof s.wrote === "number") written += s.wrote;
    outputEnd[i] = written;
  });
  const placedOutput = written === bytes.length;
  const decoder = new TextDecoder();
  const printed = (from, to) => decoder.decode(bytes.subarray(from, to));

  // ---- words ---------------------------------------------------------------

  function place(s) {
    if (s.file && s.line > 0) return s.file + ":" + s.line;
    return s.fn ? "in " + s.fn : "";
  }

  function words(s, i) {
    const o = named(s.obj);
    const failed = (s.marks & 2) !== 0;
    switch (s.op) {
      case "start": return "starts";
      case "create": return "makes a thread";
      case "join": return "joins " + o;
      case "exit": return "ends";
      case "end_process": return "ends the process";
      case "lock": return failed ? "lock " + o + ": timed out" : "lock " + o;
      case "trylock": return failed ? "trylock " + o + ": taken" : "trylock " + o;
      case "unlock": return "unlock " + o;
      case "wait": return "wait on " + o + ", letting go of " + named(s.mutex);
      case "wake":
        if (failed) return "wait on " + o + " timed out; takes " + named(s.mutex);
        return ((s.marks & 4) ? "wakes with no signal on " : "wakes on ") + o + ", takes " + named(s.mutex);
      case "signal": return "signal " + o;
      case "broadcast": return "broadcast " + o;
      case "sem_wait":
      case "sem_trywait":
        if (failed) return s.op + " " + o + ": nothing to take";
        return s.op + " " + o + (typeof s.read === "number" ? " (" + s.read + " → " + (s.read - 1) + ")" : "");
      case "sem_post": return "sem_post " + o + (typeof s.read === "number" ? " (" + s.read + " → " + (s.read + 1) + ")" : "");
      case "load": return "load " + o + " = " + s.read;
      case "store": return "store " + o + " ← " + (s.wrote ?? "?") + (tso && flushedAfter.has(s.n) ? " (buffered)" : "");
      case "update": return "update " + o + ": " + s.read + " → " + s.wrote;
      case "output": {
        if (!placedOutput) return "writes its output";
        const text = printed(outputEnd[i] - s.wrote, outputEnd[i]).replace(/\n/g, "⏎");
        return "prints \"" + (text.length > 40 ? text.slice(0, 40) + "…" : text) + "\"";
      }
      default: return s.op + (o ? " " + o : "");
    }
  }

  // ---- the rows: a step each, or a folded stretch ---------------------------

  let rows = [];
  let rowOf = new Int32Array(steps.length); // each step's row (a fold's, when folded away)
  const opened = new Set(); // the folds opened, by their first step's index
  const pinned = (i) => cited.has(steps[i].n) || givers.has(steps[i].n) || steps[i].n === fault;

  function addRun(a, b) {
    if (b < a) return;
    if (b - a + 1 > FOLD && !opened.has(a + 1)) {
      rows.push({ kind: "step", i: a });
      rows.push({ kind: "fold", a: a + 1, b: b - 1 });
      rows.push({ kind: "step", i: b });
      return;
    }
    for (let i = a; i <= b; i++) rows.push({ kind: "step", i });
  }

  function buildRows() {
    rows = [];
    for (let i = 0; i < steps.length;) {
      let j = i;
      while (j + 1 < steps.length && steps[j + 1].t === steps[i].t) j++;
      // The stretch i..j of one thread, folded between the steps kept in view.
      let k = i;
      for (let p = i; p <= j; p++) {
        if (pinned(p)) {
          addRun(k, p - 1);
          rows.push({ kind: "step", i: p });
          k = p + 1;
        }
      }
      addRun(k, j);
      i = j + 1;
    }
    if (deadlocked) {
      for (const w of end.waiting || []) rows.push({ kind: "stuck", w });
    }
    rowOf = new Int32Array(steps.length);
    rows.forEach((r, k) => {
      if (r.kind === "step") rowOf[r.i] = k;
      else if (r.kind === "fold") for (let i = r.a; i <= r.b; i++) rowOf[i] = k;
    });
    layer.style.height = rows.length * ROW + "px";
  }

  // ---- drawing ---------------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  const area = $("rows");
  const layer = $("layer");

  function make(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function drawHeader() {
    document.documentElement.style.setProperty("--threads", threads.length);
    const h = D.header;
    $("title").textContent = (h.program || "a run") + ": a run under the scheduler";
    if (D.note) $("mode").textContent = "No steps: " + D.note + ".";
    else $("mode").textContent = "Policy: " + (h.policy || "?") + "; memory: " +
      (tso ? "store buffers (x86-TSO)" : "one access at a time") + "; " + steps.length + " steps" +
      (end.steps_left_out ? " (and " + end.steps_left_out + " more not kept)" : "") +
      (h.schedule ? "; schedule " + h.schedule : "");
    const v = $("verdict");
    v.textContent = D.verdict.line || (D.verdict.status === 0 ? "every rule kept" : "the run failed");
    v.className = D.verdict.status === 0 ? "kept" : "failed";
    $("replay").textContent = D.replay || "(none)";
    const columns = $("columns");
    columns.append(make("div", "n", "step"));
    for (const t of threads) {
      const c = make("div", "", who(t));
      c.dataset.thread = t;
      columns.append(c);
    }
  }

  // A step's mark, a shape and its words: the legend in the header tells
  // the shapes, the title of each step its words.
  function badgeOf(s) {
    if (s.n === fault) return ["✖", D.verdict.at > 0 ? "wrote the line that broke a rule" : "the lost update"];
    if (cited.has(s.n)) return ["◆", "a step the story names"];
    if (givers.has(s.n)) return ["◇", "a step the story's steps took from"];
    return ["", ""];
  }

  function rowElement(r, k) {
    const e = make("div", "row");
    e.style.top = k * ROW + "px";
    e.append(make("div", "n"));
    const cells = threads.map(() => make("div", "cell"));
    e.append(...cells);
    if (r.kind === "step") {
      const s = steps[r.i];
      e.dataset.step = s.n;
      e.firstChild.textContent = s.n;
      const cell = cells[column.get(s.t)];
      cell.classList.add("on");
      const [shape, meaning] = badgeOf(s);
      if (shape) cell.append(make("span", "badge", shape));
      cell.append(document.createTextNode(words(s, r.i)));
      const at = place(s);
      if (at) cell.append(make("span", "place", at));
      cell.title = who(s.t) + ": " + words(s, r.i) + (at ? ", at " + at : "") + (meaning ? " (" + meaning + ")" : "");
      if (r.i > 0 && steps[r.i - 1].t !== s.t) e.classList.add("switch");
      if (s.n === fault) e.classList.add("fault");
      else if (shape) e.classList.add("cause");
      if (r.i === chosen) e.classList.add("chosen");
    } else if (r.kind === "fold") {
      e.classList.add("fold");
      e.dataset.fold = r.a;
      e.tabIndex = -1;
      const s = steps[r.a];
      const cell = cells[column.get(s.t)];
      cell.classList.add("on");
      cell.textContent = "▸ " + (r.b - r.a + 1) + " more steps of " + who(s.t) + " (" + steps[r.a].n + " to " +
        steps[r.b].n + "): open with a click or Enter";
      if (chosen >= r.a && chosen <= r.b) e.classList.add("chosen");
    } else {
      e.classList.add("stuck");
      const cell = cells[column.get(r.w.thread)] || cells[0];
      cell.classList.add("on");
      cell.textContent = "✖ waits for good: " + stuckWords(r.w);
      cell.title = who(r.w.thread) + " waits for good: " + stuckWords(r.w) + " (the run deadlocks)";
    }
    return e;
  }

  // The centre of thread T's column, and of row K, in the layer.
  function columnCentre(t) {
    const c = $("columns").children[column.get(t) + 1];
    return c ? c.offsetLeft + c.offsetWidth / 2 : 0;
  }

  function drawArrows(svg, first, last) {
    const lines = edges.map((e) => [e[0], e[1], ""]);
    const s = steps[chosen];
    // The step chosen: what it took from, and what took from it (a signal
    // to the wake-up it caused, a post to the wait that took its token).
    if (s && s.from && index.has(s.from) && !cited.has(s.n)) lines.push([s.from, s.n, "own"]);
    for (const n of (s && takers.get(s.n)) || []) {
      if (!edges.some((e) => e[0] === s.n && e[1] === n)) lines.push([s.n, n, "own"]);
    }
    for (const [from, to, how] of lines) {
      const a = rowOf[index.get(from)];
      const b = rowOf[index.get(to)];
      if (Math.max(a, b) < first || Math.min(a, b) >= last) continue;
      const line = document.createElementNS("http://www.w3.org/2000/svg", "line");
      line.setAttribute("x1", columnCentre(steps[index.get(from)].t));
      line.setAttribute("y1", a * ROW + ROW / 2);
      line.setAttribute("x2", columnCentre(steps[index.get(to)].t));
      line.setAttribute("y2", b * ROW + ROW / 2);
      line.setAttribute("marker-end", "url(#head-" + (how || "cause") + ")");
      if (how) line.classList.add(how);
      svg.append(line);
    }
  }

  function arrowLayer() {
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.id = "arrows";
    svg.setAttribute("width", layer.clientWidth || 1);
    svg.setAttribute("height", rows.length * ROW);
    const defs = document.createElementNS(svg.namespaceURI, "defs");
    for (const [id, colour] of [["head-cause", "#b35c00"], ["head-own", "#1f4fa8"]]) {
      const marker = document.createElementNS(svg.namespaceURI, "marker");
      marker.id = id;
      for (const [k, v] of [["viewBox", "0 0 10 10"], ["refX", "9"], ["refY", "5"], ["markerWidth", "7"],
        ["markerHeight", "7"], ["orient", "auto-start-reverse"]]) marker.setAttribute(k, v);
      const path = document.createElementNS(svg.namespaceURI, "path");
      path.setAttribute("d", "M 0 0 L 10 5 L 0 10 z");
      path.setAttribute("fill", colour);
      marker.append(path);
      defs.append(marker);
    }
    svg.append(defs);
    return svg;
  }

  let drawn = [-1, -1];
  function draw(force) {
    const top = area.scrollTop - layer.offsetTop;
    const first = Math.max(0, Math.floor(top / ROW) - MARGIN);
    const last = Math.min(rows.length, Math.ceil((top + area.clientHeight) / ROW) + MARGIN);
    if (!force && first === drawn[0] && last === drawn[1]) return;
    drawn = [first, last];
    const made = [];
    for (let k = first; k < last; k++) made.push(rowElement(rows[k], k));
    const svg = arrowLayer();
    layer.replaceChildren(...made, svg);
    drawArrows(svg, first, last);
  }

  // ---- the state after a step ------------------------------------------------

  // What each semaphore and each place of shared data held before the
  // run touched it: what its first call or its first load found.
  const firstValues = new Map();
  {
    const touched = new Set();
    for (const s of steps) {
      if (!s.obj || touched.has(s.obj)) continue;
      touched.add(s.obj);
      const found = s.op.startsWith("sem_") || s.op === "load" || s.op === "update";
      if (found && typeof s.read === "number" && !(s.marks & 2)) firstValues.set(s.obj, s.read);
    }
  }

  function stateAfter(i) {
    const holder = new Map();
    const rw = new Map();
    const waiting = new Map();
    const values = new Map();
    const semaphores = new Map();
    for (const [o, v] of firstValues) (kind(o) === "semaphore" ? semaphores : values).set(o, v);
    const buffers = new Map(threads.map((t) => [t, []]));
    const ended = new Set();
    let f = 0;
    const flush = (upTo) => {
      for (; f < D.flushes.length && D.flushes[f][4] <= upTo; f++) {
        const [store, t, obj, value] = D.flushes[f];
        const mine = buffers.get(t) || [];
        const at = mine.findIndex((b) => b.n === store);
        if (at >= 0) mine.splice(at, 1);
        values.set(obj, value);
      }
    };
    for (let k = 0; k <= i && k < steps.length; k++) {
      const s = steps[k];
      const failed = (s.marks & 2) !== 0;
      switch (s.op) {
        case "lock": case "trylock": if (!failed) holder.set(s.obj, s.t); break;
        case "unlock": holder.delete(s.obj); break;
        case "wait":
          holder.delete(s.mutex);
          if (!waiting.has(s.obj)) waiting.set(s.obj, new Set());
          waiting.get(s.obj).add(s.t);
          break;
        case "wake":
          if (waiting.has(s.obj)) waiting.get(s.obj).delete(s.t);
          holder.set(s.mutex, s.t);
          break;
        case "read_lock": case "write_lock": {
          const r = rw.get(s.obj) || { writer: -1, readers: new Set() };
          if (s.op === "write_lock") r.writer = s.t; else r.readers.add(s.t);
          rw.set(s.obj, r);
          break;
        }
        case "rw_unlock": {
          const r = rw.get(s.obj);
          if (r) { if (r.writer === s.t) r.writer = -1; else r.readers.delete(s.t); }
          break;
        }
        case "sem_wait": case "sem_trywait":
          if (!failed && typeof s.read === "number") semaphores.set(s.obj, s.read - 1);
          break;
        case "sem_post": if (typeof s.read === "number") semaphores.set(s.obj, s.read + 1); break;
        case "store":
          if (tso && flushedAfter.has(s.n)) buffers.get(s.t).push({ n: s.n, obj: s.obj, value: s.wrote });
          else values.set(s.obj, s.wrote);
          break;
        case "update": values.set(s.obj, s.wrote); break;
        case "load":
          // Read from memory, unless from the thread's own buffer.
          if (!tso || !buffers.get(s.t).some((b) => b.obj === s.obj)) values.set(s.obj, s.read);
          break;
        case "exit": case "end_process": ended.add(s.t); break;
      }
      if (tso) flush(s.n);
    }
    return { holder, rw, waiting, values, semaphores, buffers, ended };
  }

  // What thread T does next after step I, and whether it must wait for
  // it: its words, and the object it waits on (by name, with its kind), if
  // it must.
  function nextOf(t, i, state) {
    const mine = byThread.get(t);
    let lo = 0, hi = mine.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (mine[m] <= i) lo = m + 1; else hi = m; }
    const doing = (text, on = "", kind = "") => ({ text, on, kind });
    if (lo >= mine.length) {
      const w = deadlocked && (end.waiting || []).find((x) => x.thread === t);
      if (!w) return doing(state.ended.has(t) ? "ended" : "does nothing more");
      const what = stuckWords(w);
      return i === steps.length - 1 ? doing("waits for good: " + what, w.object, w.kind)
        : doing("next: " + what + ", where it waits for good");
    }
    const s = steps[mine[lo]];
    const current = steps[i] ? steps[i].n : 0;
    if ((s.op === "lock") && state.holder.has(s.obj) && state.holder.get(s.obj) !== t) {
      return doing("waits for mutex " + named(s.obj) + ", held by " + who(state.holder.get(s.obj)), named(s.obj), "mutex");
    }
    if (s.op === "wake") {
      if (s.from && s.from <= current) return doing("woken (step " + s.from + "), waits to take " + named(s.mutex) + " again");
      return doing("waits on condition " + named(s.obj), named(s.obj), "condition");
    }
    if (s.op === "sem_wait" && (state.semaphores.get(s.obj) ?? 1) <= 0) {
      return doing("waits on semaphore " + named(s.obj), named(s.obj), "semaphore");
    }
    return doing("next: " + words(s, mine[lo]));
  }

  // A deadlock's waiting thread: what it waits in, on what, where.
  function stuckWords(w) {
    const at = w.line ? " at " + w.file + ":" + w.line : w.function ? " in " + w.function : "";
    return (w.op || "") + " " + (w.object || "") + at;
  }

  function item(list, text, data) {
    const li = make("li", "", text);
    for (const [k, v] of Object.entries(data)) li.dataset[k] = v;
    list.append(li);
  }

  function drawState() {
    const i = chosen;
    const state = stateAfter(i);
    const s = steps[i];
    $("state-title").textContent = s ? "State after step " + s.n + " (" + who(s.t) + ")" : "State";
    const body = $("state-body");
    body.replaceChildren();
    const section = (title) => {
      body.append(make("h3", "", title));
      const list = make("ul");
      body.append(list);
      return list;
    };
    if (s && (s.from || takers.has(s.n))) {
      const l = section("This step");
      if (s.from && index.has(s.from)) {
        const g = steps[index.get(s.from)];
        item(l, "took what it needed from step " + g.n + ": " + who(g.t) + "'s " + words(g, index.get(g.n)),
          { kind: "took", step: g.n });
      }
      for (const n of takers.get(s.n) || []) {
        const t = steps[index.get(n)];
        item(l, "gave step " + n + " what it needed: " + who(t.t) + "'s " + words(t, index.get(n)),
          { kind: "gave", step: n });
      }
    }
    const next = new Map(threads.map((t) => [t, nextOf(t, i, state)]));
    const list = section("Threads");
    for (const t of threads) {
      item(list, who(t) + ": " + (s && s.t === t ? "made this step; " : "") + next.get(t).text,
        { kind: "thread", name: who(t) });
    }
    // The objects the run touched up to here, and the semaphores whose
    // value is known from the start, by kind.
    const seen = new Map([...firstValues.keys()].filter((o) => kind(o) === "semaphore").map((o) => [o, "semaphore"]));
    for (let k = 0; k <= i && k < steps.length; k++) {
      for (const o of [steps[k].obj, steps[k].mutex]) {
        if (o && !seen.has(o)) seen.set(o, kind(o));
      }
    }
    const of = (wanted) => [...seen].filter(([, k]) => k === wanted).map(([o]) => o).sort((a, b) => a - b);
    // After a deadlock's last step, what the threads wait on that no step
    // touched: a semaphore waited on holds nothing.
    const stuckOn = (wanted) => (deadlocked && i === steps.length - 1 ? end.waiting || [] : [])
      .filter((w) => w.kind === wanted && ![...seen.keys()].some((o) => named(o) === w.object));
    const waitersOf = (o, wanted) => threads.filter((t) => next.get(t).on === named(o) && next.get(t).kind === wanted)
      .map(who);
    const untouched = (l, wanted, value) => {
      const byObject = new Map();
      for (const w of stuckOn(wanted)) byObject.set(w.object, [...(byObject.get(w.object) || []), who(w.thread)]);
      for (const [o, w] of byObject) {
        item(l, o + ": " + (value ? "value " + value + "; " : "") + "waiting: " + w.join(", "),
          { kind: wanted, name: o, value: value || "", waiting: w.join(", ") });
      }
    };
    const mutexes = of("mutex");
    if (mutexes.length || stuckOn("mutex").length) {
      const l = section("Mutexes");
      untouched(l, "mutex", "");
      for (const o of mutexes) {
        const h = state.holder.has(o) ? who(state.holder.get(o)) : "";
        const w = waitersOf(o, "mutex");
        item(l, named(o) + ": " + (h ? "held by " + h : "free") + (w.length ? "; waiting: " + w.join(", ") : ""),
          { kind: "mutex", name: named(o), holder: h });
      }
    }
    const conditions = of("condition");
    if (conditions.length || stuckOn("condition").length) {
      const l = section("Condition variables");
      untouched(l, "condition", "");
      for (const o of conditions) {
        const w = [...(state.waiting.get(o) || [])].map(who);
        item(l, named(o) + ": " + (w.length ? "waiting: " + w.join(", ") : "nobody waits"),
          { kind: "condition", name: named(o), waiting: w.join(", ") });
      }
    }
    const semaphores = of("semaphore");
    if (semaphores.length || stuckOn("semaphore").length) {
      const l = section("Semaphores");
      untouched(l, "semaphore", "0");
      for (const o of semaphores) {
        const v = state.semaphores.has(o) ? String(state.semaphores.get(o)) : "?";
        const w = waitersOf(o, "semaphore");
        item(l, named(o) + ": value " + v + (w.length ? "; waiting: " + w.join(", ") : ""),
          { kind: "semaphore", name: named(o), value: v });
      }
    }
    const rwlocks = of("rwlock");
    if (rwlocks.length) {
      const l = section("Readers-writer locks");
      for (const o of rwlocks) {
        const r = state.rw.get(o);
        const text = !r ? "free" : r.writer >= 0 ? "written by " + who(r.writer) :
          r.readers.size ? "read by " + [...r.readers].map(who).join(", ") : "free";
        item(l, named(o) + ": " + text, { kind: "rwlock", name: named(o) });
      }
    }
    const data = of("data");
    if (data.length) {
      const l = section(tso ? "Shared data, as memory holds it" : "Shared data");
      for (const o of data) {
        const v = state.values.has(o) ? String(state.values.get(o)) : "?";
        item(l, named(o) + " = " + v, { kind: "data", name: named(o), value: v });
      }
    }
    if (tso) {
      const l = section("Store buffers, oldest first");
      for (const t of threads) {
        const b = state.buffers.get(t);
        const text = b.length ? b.map((x) => named(x.obj) + " = " + x.value + " (step " + x.n + ")").join(", ") : "empty";
        item(l, who(t) + ": " + text, { kind: "buffer", name: who(t), stores: b.length });
      }
    }
  }

  function drawOutput() {
    const pre = $("output-text");
    pre.replaceChildren();
    const upTo = placedOutput ? (steps.length ? outputEnd[chosen] : 0) : bytes.length;
    const text = printed(0, upTo);
    const lines = text.split("\n");
    if (lines.length && lines[lines.length - 1] === "") lines.pop();
    lines.forEach((line, k) => {
      const span = make("span", k + 1 === D.verdict.at ? "broke" : "", line);
      pre.append(span, document.createTextNode("\n"));
    });
    if (!placedOutput) pre.prepend(make("em", "", "(the whole output: the run wrote some of it past the scheduler)\n"));
  }

  function drawSource() {
    const s = steps[chosen];
    const pre = $("source-text");
    pre.replaceChildren();
    if (!s || !s.file || !(s.file in D.sources)) {
      $("source-title").textContent = "Source";
      pre.textContent = s && (s.file || s.fn) ? "(not in this page: " + place(s) + ")" : "(no source line for this step)";
      return;
    }
    $("source-title").textContent = "Source: " + s.file + ":" + s.line;
    const lines = D.sources[s.file].split("\n");
    for (let k = Math.max(1, s.line - 6); k <= Math.min(lines.length, s.line + 6); k++) {
      const span = make("span", k === s.line ? "here" : "", String(k).padStart(4) + (k === s.line ? " ▶ " : "   ") +
        lines[k - 1]);
      pre.append(span, document.createTextNode("\n"));
    }
  }

  function drawPrinted() {
    const p = $("printed");
    p.append(make("h2", "", "The steps the story names"));
    const list = make("ol");
    for (const n of new Set([...cause, ...givers])) {
      const s = steps[index.get(n)];
      list.append(make("li", "", "step " + n + ", " + who(s.t) + ": " + words(s, index.get(n)) +
        (place(s) ? ", at " + place(s) : "")));
    }
    p.append(list);
  }

  // ---- moving ----------------------------------------------------------------

  let chosen = 0;

  function choose(i, scroll = true) {
    if (!steps.length) return;
    i = Math.max(0, Math.min(steps.length - 1, i));
    chosen = i;
    const r = rows[rowOf[i]];
    if (r && r.kind === "fold") {
      opened.add(r.a);
      buildRows();
    }
    if (scroll) {
      const y = rowOf[i] * ROW;
      const top = area.scrollTop;
      const seen = area.clientHeight - layer.offsetTop;
      if (y < top || y + ROW > top + seen) area.scrollTop = Math.max(0, y - seen / 3);
    }
    document.body.dataset.step = steps[i].n;
    try {
      history.replaceState(null, "", "#step-" + steps[i].n);
    } catch (e) {
      // A page opened where its address cannot change keeps it.
    }
    draw(true);
    drawState();
    drawOutput();
    drawSource();
  }

  const isSwitch = (i) => i > 0 && steps[i].t !== steps[i - 1].t;

  // The first step the story names; in a deadlock that names none, the
  // last step, after which everyone waits.
  function toCause() {
    if (cause.length) return choose(index.get(cause[0]));
    if (deadlocked) return choose(steps.length - 1);
    if (fault) choose(index.get(fault));
  }

  document.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    let i = chosen;
    switch (event.key) {
      case "ArrowRight": choose(chosen + 1); break;
      case "ArrowLeft": choose(chosen - 1); break;
      case "ArrowDown":
        do i++; while (i < steps.length && !isSwitch(i));
        if (i < steps.length) choose(i);
        break;
      case "ArrowUp":
        do i--; while (i > 0 && !isSwitch(i));
        if (i >= 0) choose(i);
        break;
      case "Home": choose(0); break;
      case "End": choose(steps.length - 1); break;
      case "c": case "C": toCause(); break;
      case "Enter": {
        const fold = document.activeElement && document.activeElement.dataset.fold;
        if (fold !== undefined) choose(Number(fold));
        break;
      }
      default: return;
    }
    event.preventDefault();
  });

  layer.addEventListener("click", (event) => {
    const row = event.target.closest(".row");
    if (!row) return;
    if (row.dataset.step) choose(index.get(Number(row.dataset.step)), false);
    else if (row.dataset.fold) choose(Number(row.dataset.fold), false);
    area.focus();
  });

  area.addEventListener("scroll", () => requestAnimationFrame(() => draw(false)));
  window.addEventListener("resize", () => draw(true));

  function fromAddress() {
    const m = /^#step-(\d+)$/.exec(location.hash);
    return m && index.has(Number(m[1])) ? index.get(Number(m[1])) : -1;
  }
  window.addEventListener("hashchange", () => {
    const i = fromAddress();
    if (i >= 0 && i !== chosen) choose(i);
  });

  drawHeader();
  buildRows();
  drawPrinted();
  const start = fromAddress();
  choose(start >= 0 ? start : 0);
  area.focus();
  document.body.dataset.ready = "yes";
})();
