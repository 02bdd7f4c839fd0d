"""The command line of quillnest-cli: --help and --version answer and end
without creating anything; a flag it does not know, or a combination that
means nothing, is refused with status 2 and creates nothing; "--" ends the
options, and what follows is ignored as before."""
import os
import re

from qntest.build import BANNER, VERSION
from qntest.console import check
from qntest.programs import make_client

USAGE = "Usage: quillnest-cli [--quiet | --json [--verbose]] [--help] [--version]\n"

# args, exit status, standard output (regex), standard error (regex)
CASES = [
    (["--help"], 0, re.escape(USAGE) + r"(?s:.*)RELAY_HOST(?s:.*)RELAY_TLS(?s:.*)quillnest-cli/", r"\A\Z"),
    (["--version"], 0, r"\Aquillnest-cli " + re.escape(VERSION) + r"\n\Z", r"\A\Z"),
    (["--json", "--help"], 0, r"\A" + re.escape(USAGE), r"\A\Z"),
    (["--frobnicate"], 2, r"\A\Z",
     r"\Aquillnest-cli: unrecognized option '--frobnicate'\n" + re.escape(USAGE) + r"\Z"),
    (["-x"], 2, r"\A\Z", r"\Aquillnest-cli: unrecognized option '-x'\n"),
    (["--json=yes"], 2, r"\A\Z", r"unrecognized option '--json=yes'\n"),
    (["--ver"], 2, r"\A\Z", r"unrecognized option '--ver'\n"),  # --version or --verbose
    (["--help", "--bogus"], 2, r"\A\Z", r"unrecognized option '--bogus'\n"),
    (["--quiet", "--json"], 2, r"\A\Z", r"cannot be combined\n" + re.escape(USAGE)),
    (["--verbose"], 2, r"\A\Z", r"only with --json\n"),
    (["--\x1b[2J"], 2, r"\A\Z", r"\A[^\x1b]*\Z"),  # the named flag is shown filtered
]


def answers_without_starting():
    for args, status, out, err in CASES:
        with make_client(relay_host="127.0.0.1:9", args=args) as c:
            c.close_stdin()
            check(c.wait_exit() == status, (args, c.proc.returncode))
            check(re.search(out, c.out.text), (args, c.out.text))
            check(re.search(err, c.err.text), (args, c.err.text))
            check(c.created() == [], (args, c.created()))


def double_dash_ends_the_options():
    with make_client(relay_host="127.0.0.1:9", args=["--", "--bogus"]) as c:
        c.expect_prompt(timeout=30)
        c.close_stdin()
        check(c.wait_exit() == 0, "exit status")
        check(c.out.text.startswith(BANNER), c.out.text)
        check(os.path.exists(c.file("state.json")), "the program ran")


def main():
    answers_without_starting()
    double_dash_ends_the_options()
    print("ok")


if __name__ == "__main__":
    main()
