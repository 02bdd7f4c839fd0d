"""The command line of quillnest-cli: --help and --version answer and end
without creating anything; a flag it does not know, or a combination that
means nothing, is refused with status 2 and creates nothing; "--" ends the
options, and what follows is ignored as before."""
import os
import re
import shutil
import tempfile

from qntest.build import BANNER, VERSION
from qntest.console import check
from qntest.programs import make_client

USAGE = "Usage: quillnest-cli [--quiet | --json [--verbose]] [--profile NAME] [--help] [--version]\n"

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
    (["-h"], 0, r"\A" + re.escape(USAGE), r"\A\Z"),
    (["-V"], 0, r"\Aquillnest-cli " + re.escape(VERSION) + r"\n\Z", r"\A\Z"),
    (["-v"], 0, r"\Aquillnest-cli " + re.escape(VERSION) + r"\n\Z", r"\A\Z"),
    # A stray word was most likely meant as a profile: refused, not ignored.
    (["work"], 2, r"\A\Z", r"\Aquillnest-cli: unexpected word 'work' \(a profile is chosen "
                          r"with --profile NAME\)\n"),
    (["--profile"], 2, r"\A\Z", r"\Aquillnest-cli: --profile needs a name\n"),
    (["--profile", "../x"], 2, r"\A\Z", r"is no profile name"),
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


def profile_beside_profile_txt():
    """--profile chooses the folder; profile.txt in the working folder still
    does when it is not given."""
    home = tempfile.mkdtemp(prefix="qn-cli-")
    try:
        with open(os.path.join(home, "profile.txt"), "w", encoding="utf-8") as f:
            f.write("home\n")
        # Where each profile's folder lies (under wine, the application-data
        # folder, which other tests share): emptied first, so what is found
        # there was made now.
        folders = {p: make_client(relay_host="127.0.0.1:9", home=home).profile_dir(p)
                   for p in ("work", "home")}
        for folder in folders.values():
            shutil.rmtree(folder, ignore_errors=True)
        for args, profile in ((["--profile", "work"], "work"), ([], "home")):
            with make_client(relay_host="127.0.0.1:9", home=home, args=args) as c:
                c.expect_prompt(timeout=30)
                c.close_stdin()
                check(c.wait_exit() == 0, (args, "exit status"))
            check(os.path.exists(os.path.join(folders[profile], "state.json")), (args, folders))
            if profile == "work":
                check(not os.path.exists(folders["home"]), ("--profile ignored", folders))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    answers_without_starting()
    double_dash_ends_the_options()
    profile_beside_profile_txt()
    print("ok")


if __name__ == "__main__":
    main()
