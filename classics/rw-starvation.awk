# The check for the read-write lock programs: reads a trace, and fails
# (status 1, with the line that shows it) when a reader entered after the
# writer had asked and before it wrote: a writer that was already waiting
# was overtaken.
# Usage: awk -f classics/rw-starvation.awk TRACE   (or the trace on stdin)
/^the writer asks$/ { asked = NR }
/^reader [0-9]+ enters$/ && asked && !wrote {
    print "line " NR ": " $0 ", after the writer asked on line " asked " and before it wrote"
    bad = 1
    exit
}
/^the writer writes$/ { wrote = NR }
END { exit bad }
