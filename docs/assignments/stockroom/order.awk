# Each line of stockroom's trace shows the count right after its own
# change: a deposit adds one, a withdrawal takes one away, from 0. Lines of
# another shape are left to the rule of the lines' shapes.
/^P \+\+\+\+\+\+\+ (0|-?[1-9][0-9]*) $/ { step(1, "a deposit"); next }
/^C --------- (0|-?[1-9][0-9]*)$/ { step(-1, "a withdrawal") }
function step(by, what) {
    count += by
    if ($3 != count) {
        printf "line %d shows %s, but the count after %s is %d\n", NR, $3, what, count
        exit 1
    }
}
