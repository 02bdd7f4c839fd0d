"""What the build says the client is, and the fixed texts it prints.

The version and platform name come from the project's settings through
CTest's environment, so a release changes no test. The banner and the help
are the client's console contract and are written here once, byte for byte."""
import os


def _setting(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run the tests through ctest")
    return value


VERSION = _setting("QN_CLI_VERSION")
PLATFORM = _setting("QN_CLI_PLATFORM")

BANNER = ("\n╔══════════════════════════════════════════════╗\n"
          "║  QuillNest CLI — terminal messenger          ║\n"
          "║  Type /help for commands                     ║\n"
          "╚══════════════════════════════════════════════╝\n")
NAMES = {a + b for a in ("Swift", "Silent", "Brave", "Calm", "Wise", "Sharp", "Cool", "Bright")
         for b in ("Fox", "Owl", "Wolf", "Bear", "Hawk", "Lynx", "Deer", "Crane")}

HELP = ("\nCommands:\n"
        "  /help                    — this help\n"
        "  /chats                   — list chats\n"
        "  /open <id>               — open conversation (user_id or pubkey prefix)\n"
        "  /close                   — close current conversation\n"
        "  /add <invite>            — add contact from quillnest:invite:... string\n"
        "  /delete <id>             — remove a contact (asks to confirm)\n"
        "  /rename <id> <new name>  — rename a contact\n"
        "  /invite                  — show my invite string\n"
        "  /fingerprint             — show safety number for active chat\n"
        "  /info                    — show my identity info\n"
        "  /online <id>             — check if a contact is online\n"
        "  /my_nickname <name>      — change my own display name\n"
        "  /settings                — show all settings/config values\n"
        "  /account_reset           — wipe identity and local data (asks to confirm)\n"
        "  /update                  — check for and install updates\n"
        "  /history [N]             — show messages in active chat (the last N)\n"
        "  /search <text>           — find messages (open chat, else all chats)\n"
        "  /retry                   — send again the messages not sent yet\n"
        "  /block <id>              — drop a sender's messages unread\n"
        "  /unblock <id>            — take a blocked sender back\n"
        "  /accept <id>             — accept a contact request\n"
        "  /quit, /exit             — exit\n"
        "  <text>                   — send message (when conversation open)\n"
        "  //text                   — send a message that starts with /\n\n")
