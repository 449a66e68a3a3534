# Turns uftrace replays into the rows, spans and marks that tools/timeline
# draws. Each input line is a replay line after the name of the program it
# came from. Every replay line is an entry ("name(args) {"), an exit
# ("} /* name */"), a whole call ("name(args);", with its duration) or a
# scheduler event. Out come WORK/rows.txt (row, label), WORK/spans.raw
# (row, state, start, end, what) and WORK/marks.raw (row, time, mark), in
# microseconds from the first event.
# Variables: program (the program drawn), work (the folder to write in).
# What it knows of the program's functions, its rules say, in
# WORK/functions.txt: "body NAME" for each thread body, "wait CALL FUNCTION
# OBJECT" for what a blocking call in a function waits on.

BEGIN {
    while ((getline line < (work "/functions.txt")) > 0) {
        split(line, word, " ")
        if (word[1] == "body") bodies[word[2]] = 1
        if (word[1] == "wait") waits_on[word[2], word[3]] = word[4]
    }
    close(work "/functions.txt")
}

function us(text, unit) { return unit == "ns" ? text / 1000 : unit == "ms" ? text * 1000 : unit == "s" ? text * 1e6 : text }
function row_of(tid, opening) {
    if (!(tid in row)) {
        rows++
        row[tid] = rows
        if (opening ~ /^} \/\* fork \*\//) label[rows] = "child"
        else if (!(rec in seen)) label[rows] = rec == "fifofeed" || rec == "fifotap" ? rec : "main"
        else label[rows] = "?"
        seen[rec] = 1
    }
    return row[tid]
}
function body(name) { return name in bodies }
# The object a blocking call waits on, from the program function it is in.
function object(call, inside) {
    if ((call, inside) in waits_on) return waits_on[call, inside]
    if (call == "pthread_cond_wait") return "a condition"
    if (call == "sem_wait") return "a semaphore"
    if (call == "pthread_mutex_lock") return "a mutex"
    return ""
}
# The state a call puts its thread in, or "" when it does not block; a
# mutex lock, a read, an open or a wait counts only when the thread slept.
function state(call, slept) {
    if (call == "pthread_cond_wait") return "cond"
    if (call == "sem_wait") return "sem"
    if (call == "pthread_join") return "join"
    if (call == "pthread_mutex_lock") return slept ? "mutex" : ""
    if (call ~ /^(read|open|open64|wait|waitpid)$/) return slept ? "io" : ""
    return ""
}
function inside(tid,   k) {
    for (k = depth[tid]; k > 0; k--) if (stack[tid, k] !~ /^(pthread_|sem_|printf|read|open|wait|write|close|fork)/) return stack[tid, k]
    return ""
}
function blocked(tid,   k) {
    for (k = depth[tid]; k > 0; k--) if (state(stack[tid, k], 1) != "") return 1
    return 0
}
function span(r, st, from, to, what) { printf "%d %s %.3f %.3f %s\n", r, st, from - t0, to - t0, what > (work "/spans.raw") }
function mark(r, at, what) { printf "%d %.3f %s\n", r, at - t0, what > (work "/marks.raw") }
function ended(tid, call, args, from, to, slept,   st, r, where) {
    r = row[tid]
    where = inside(tid)
    st = state(call, slept)
    if (st != "") span(r, st, from, to, call (object(call, where) != "" ? " " object(call, where) : ""))
    if (body(call) || call == "main") span(r, "func", from, to, call)
    if (body(call)) body_end[r] = to
    if (call == "printf") {
        printed[tid]++
        if (program == "stockroom") mark(r, from, "count " args)
        if (program == "stockroom" && args == "100" && where == "deposer") mark(r, from, "full")
        if (program == "stockroom" && args == "0" && where == "retirer") mark(r, from, "empty")
        if (program == "muster" || program == "pairmeet") mark(r, from, "step" printed[tid])
    }
    if (call == "sem_post") mark(r, from, "post")
    if (call == "pthread_exit") left[r] = from
}
{
    rec = $1
    line = substr($0, length(rec) + 2)
    if (line ~ /^#/) next
    if (!match(line, /\[ *[0-9]+\] +[0-9]+\.[0-9]+ \| /)) next
    head = substr(line, 1, RSTART - 1)
    tail = substr(line, RSTART, RLENGTH)
    text = substr(line, RSTART + RLENGTH)
    sub(/^ +/, "", text)
    tid = rec ":" tail; sub(/\].*/, "", tid); gsub(/[\[ ]/, "", tid)
    ts = tail; sub(/^.*\] +/, "", ts); sub(/ .*/, "", ts); ts = ts * 1e6
    dur = 0
    if (split(head, d, " ") >= 2) dur = us(d[1], d[2])
    if (t0 == "" || ts < t0) t0 = ts
    r = row_of(tid, text)
    if (!(r in first) || ts < first[r]) first[r] = ts
    if (ts + dur > last[r]) last[r] = ts + dur
    if (text ~ /^} \/\* /) {
        name = text; sub(/^} \/\* /, "", name); sub(/ \*\/.*/, "", name)
        if (depth[tid] > 0) {
            call = stack[tid, depth[tid]]
            ended(tid, call, argv_[tid, depth[tid]], ts - dur, ts, slept[tid, depth[tid]])
            depth[tid]--
        }
    } else if (text ~ /^\/\* linux:sched-out/) {
        off[tid] = ts
        for (k = 1; k <= depth[tid]; k++) slept[tid, k] = 1
    } else if (text ~ /^\/\* linux:sched-in/) {
        if (tid in off && !blocked(tid)) span(r, "off", off[tid], ts, "runnable, off the processor")
        delete off[tid]
    } else if (text ~ /^\/\* linux:schedule/) {
        for (k = 1; k <= depth[tid]; k++) slept[tid, k] = 1
        if (!blocked(tid)) span(r, "off", ts, ts + dur, "runnable, off the processor")
    } else if (text ~ /^\/\*/) {
    } else {
        name = text; sub(/\(.*/, "", name)
        args = text; sub(/^[^(]*\(/, "", args); sub(/\)[^)]*$/, "", args)
        if (body(name) && label[r] == "?") label[r] = name
        if (text ~ /\{$/) {
            depth[tid]++
            stack[tid, depth[tid]] = name
            argv_[tid, depth[tid]] = args
            start_[tid, depth[tid]] = ts
            slept[tid, depth[tid]] = 0
        } else {
            depth[tid]++
            stack[tid, depth[tid]] = name
            ended(tid, name, args, ts, ts + dur, 0)
            depth[tid]--
        }
    }
}
END {
    # A function left by pthread_exit never returned: it ends where its
    # thread called pthread_exit (or, failing that, at the thread's last
    # event).
    for (tid in depth) for (k = depth[tid]; k > 0; k--) {
        r = row[tid]
        ended(tid, stack[tid, k], argv_[tid, k], start_[tid, k], r in left ? left[r] : last[r], slept[tid, k])
    }
    # Threads of the same body are numbered in the order they started.
    for (r = 1; r <= rows; r++) if (label[r] == "child") parent = 1
    for (r = 1; r <= rows; r++) if (parent && label[r] == "main") label[r] = "parent"
    for (r = 1; r <= rows; r++) if (label[r] != "?") count[label[r]]++
    for (r = 1; r <= rows; r++) {
        if (label[r] == "?") label[r] = "thread"
        name = label[r]
        if (count[name] > 1) label[r] = name " " (++number[name])
        printf "%d %s\n", r, label[r] > (work "/rows.txt")
        # A worker is drawn until its body ends; what follows is the
        # thread library letting it go.
        span(r, "run", first[r], r in body_end ? body_end[r] : last[r], "alive")
    }
}
