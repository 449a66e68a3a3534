# The count of stockroom's trace stays within 0..100: no deposit right
# after a line that shows the buffer full, and no line that shows the count
# after its own change outside 0..100. Lines of another shape are left to
# the rule of the lines' shapes.
/^P \+\+\+\+\+\+\+ (0|-?[1-9][0-9]*) $/ {
    if (full) {
        printf "line %d: a deposit right after the buffer was full\n", NR
        exit 1
    }
    step(1)
    next
}
/^C --------- (0|-?[1-9][0-9]*)$/ { step(-1) }
function step(by) {
    count += by
    if ($3 == count && ($3 < 0 || $3 > 100)) {
        printf "line %d: the count left 0..100\n", NR
        exit 1
    }
    full = $3 == 100
}
