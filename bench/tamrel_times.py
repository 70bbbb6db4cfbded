"""Reading tamrel's --times line, for the benchmark scripts beside this file."""

PREFIX = "tamrel: times:"


def phase_seconds(err, name):
    """The seconds of phase `name` in the --times line of standard error `err`, or None."""
    for line in err.splitlines():
        if line.startswith(PREFIX):
            for part in line[len(PREFIX):].split(","):
                words = part.split()
                if words and words[0] == name:
                    return float(words[1])
    return None
