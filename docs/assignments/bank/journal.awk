# The journal's entries come in the order they are numbered: #1, #2, ...
# Reads a run's output; says the first line out of its place, and fails.
/^#/ {
    due++
    if (substr($1, 2) != due) {
        printf "line %d is entry %s, where entry %d was due\n", NR, substr($1, 2), due
        exit 1
    }
}
