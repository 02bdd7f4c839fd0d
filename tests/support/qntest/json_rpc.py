"""A quillnest-cli in --json mode driven as a program would drive it: one
JSON-RPC request per line on its standard input, answers and notifications
read back from its standard output, every line of which must be JSON."""
import json

from .programs import make_client


class JsonRpcClient:
    def __init__(self, relay, verbose=False, **kwargs):
        args = ["--json"] + (["--verbose"] if verbose else [])
        self.proc = make_client(relay, args=args, **kwargs)
        self._next_id = 0
        self.user_id = None

    def start(self, timeout=30.0):
        self.proc.start()
        ready = self.notification("ready", timeout=timeout)
        self.user_id = ready["params"]["user_id"]
        return self

    def lines(self):
        """Every complete line of standard output, parsed; fails on any line
        that is not one JSON object."""
        text = self.proc.out.text
        complete = text[:text.rfind("\n") + 1]
        out = []
        for line in complete.splitlines():
            try:
                value = json.loads(line)
            except ValueError:
                raise AssertionError(f"standard output carries a line that is not JSON: {line!r}")
            if not isinstance(value, dict) or value.get("jsonrpc") != "2.0":
                raise AssertionError(f"not a JSON-RPC 2.0 object: {line!r}")
            out.append(value)
        return out

    def send_line(self, line):
        self.proc.send(line)

    def request(self, method, params=None):
        """Sends a request; returns its id."""
        self._next_id += 1
        message = {"jsonrpc": "2.0", "id": self._next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send_line(json.dumps(message))
        return self._next_id

    def response(self, request_id, timeout=30.0):
        def found():
            for value in self.lines():
                if "method" not in value and value.get("id") == request_id:
                    return value
            return None
        return self.proc.wait_for(found, timeout, lambda: (
            f"no answer to request {request_id}; stdout:\n{self.proc.out.text}"))

    def call(self, method, params=None, timeout=30.0):
        """The result of a call; fails when the answer is an error."""
        answer = self.response(self.request(method, params), timeout)
        if "error" in answer:
            raise AssertionError(f"{method} failed: {answer['error']}")
        return answer["result"]

    def call_error(self, method, params=None, timeout=30.0):
        """The error object of a call that must fail."""
        answer = self.response(self.request(method, params), timeout)
        if "error" not in answer:
            raise AssertionError(f"{method} was expected to fail: {answer}")
        return answer["error"]

    def notification(self, method, where=lambda params: True, timeout=30.0):
        """The first notification `method` whose params satisfy `where`."""
        def found():
            for value in self.lines():
                if value.get("method") == method and "id" not in value and where(value["params"]):
                    return value
            return None
        return self.proc.wait_for(found, timeout, lambda: (
            f"no {method!r} notification; stdout:\n{self.proc.out.text}"))

    def end_input(self, timeout=30.0):
        """Closes standard input; returns the exit status."""
        self.proc.close_stdin()
        return self.proc.wait_exit(timeout)

    def close(self):
        self.proc.close()
