"""No secret reaches the agent's log: the ACS sends SetParameterValues,
Download and Upload carrying passwords and Wi-Fi keys in several legal
forms, cut into pieces that arrive in separate reads at every position
around and inside each secret, and neither the log file, its backup nor the
log lines written to standard error hold any part of a secret."""

import secrets
import string
import unittest

from session_support import DEADLINE, SESSION_END, SessionTestCase
from test_acs import Step, inform_response, no_content, rpc_raw

ALPHABET = string.ascii_letters + string.digits
STEP = 7      # one cut every STEP bytes; one message per starting offset
WINDOW = 6    # any STEP - 1 consecutive characters of a secret count as a leak


def secret(n=20):
    return "".join(secrets.choice(ALPHABET) for _ in range(n))


class Payload:
    """A method body and, for each secret in it, the region of text (from
    just before the end of its Name, or the start of its element, to the end
    of the secret) in which the message is cut."""

    def __init__(self):
        self.xml = []
        self.regions = []
        self.secrets = []

    def add(self, text, region=None, hidden=()):
        self.xml.append(text)
        if region is not None:
            assert region in text
            self.regions.append(region)
        self.secrets.extend(hidden)

    def struct(self, name, value_raw, hidden, value_attrs=' xsi:type="xsd:string"'):
        tail = f"{name[-10:]}</Name><Value{value_attrs}>{value_raw}"
        self.add(f"<ParameterValueStruct><Name>{name}</Name><Value{value_attrs}>{value_raw}</Value>"
                 "</ParameterValueStruct>", tail, hidden)

    def element(self, name, raw, hidden):
        self.add(f"<{name}>{raw}</{name}>", f"<{name}>{raw}", hidden)

    def text(self):
        return "".join(self.xml)

    def cuts(self, plan):
        """Offsets into the whole response: every STEP-th byte of every
        region, starting `plan` bytes in."""
        def find(head, body):
            text = body.decode("latin-1")
            out = []
            for region in self.regions:
                start = text.index(region)
                out += [len(head) + start + k for k in range(plan, len(region) + 1, STEP)]
            return out
        return find


def set_parameter_values(visible):
    p = Payload()
    s1, s2, s3, s4a, s4b, s5, s6, s7, s8 = (secret() for _ in range(9))
    p.add("<cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[9]\">")
    p.struct("InternetGatewayDevice.ManagementServer.Password", s1, [s1])
    p.struct("InternetGatewayDevice.ManagementServer.ConnectionRequestPassword", f"<![CDATA[{s2}]]>", [s2])
    p.struct("\n  InternetGatewayDevice.ManagementServer.STUNPassword \t", s3, [s3])
    p.struct("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.KeyPassphrase",
             f"{s4a}<!-- set by the ACS -->{s4b}", [s4a, s4b])
    p.struct("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.WEPKey.1.WEP&#75;ey", s5, [s5])
    p.struct("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.PreSharedKey.1.PreSharedKey",
             f"&#x41;{s6}&amp;", [s6])
    p.struct("Device.WiFi.AccessPoint.1.Security.KeyPassphrase", s7, [s7])
    p.struct("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.Password",
             s8, [s8], value_attrs="")
    p.add("<ParameterValueStruct><Name>InternetGatewayDevice.DeviceInfo.ProvisioningCode</Name>"
          f"<Value xsi:type=\"xsd:string\">{visible}</Value></ParameterValueStruct>")
    p.add("</ParameterList><ParameterKey>key-1</ParameterKey></cwmp:SetParameterValues>")
    return p


def transfer(method, visible):
    p = Payload()
    s1, s2a, s2b = secret(), secret(), secret()
    p.add(f"<cwmp:{method}><CommandKey>ck</CommandKey><FileType>"
          + ("1 Firmware Upgrade Image" if method == "Download" else "1 Vendor Configuration File")
          + "</FileType><URL>http://127.0.0.1:9/file</URL>"
          f"<Username>{visible}</Username>")
    if method == "Download":
        p.element("Password", s1, [s1])
        p.add("<FileSize>0</FileSize><TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds>"
              "<SuccessURL></SuccessURL><FailureURL></FailureURL>")
    else:
        p.element("Password", f"{s2a}<!-- x -->{s2b}", [s2a, s2b])
        p.add("<DelaySeconds>0</DelaySeconds>")
    p.add(f"</cwmp:{method}>")
    return p


class SecretsInTheLog(SessionTestCase):
    def test_no_secret_of_a_message_reaches_the_log_however_it_arrives(self):
        visible = "visible-" + secret(10)
        steps = [Step("Inform", inform_response())]
        hidden = []
        first = True
        for plan in range(STEP):
            for payload, prefix in ((set_parameter_values(visible), "soap-env"),
                                    (transfer("Download", visible), "SOAP-ENV"),
                                    (transfer("Upload", visible), "soapenv")):
                hidden += payload.secrets
                reply = rpc_raw(payload.text(), prefix=prefix, split=[payload.cuts(plan)], pause=0.01)
                # The methods may be answered or refused; what is logged of
                # the request does not depend on it.
                steps.append(Step("empty" if first else "any", reply))
                first = False
        steps += [Step("any", no_content()), Step("empty", no_content(close=True), optional=True)]

        acs = self.new_acs(steps)
        router = self.new_router(acs)
        # Every line also goes to standard error, which never rotates; the
        # file rotates many times at 30 KiB.
        router.start(log_mode=2, log_size=30)
        conn, = acs.wait_for_sessions(1, 4 * DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        router.stop()

        # Each secret arrived in pieces: the cuts were made.
        self.assertGreater(min(len(ex.response["writes"]) for ex in conn.exchanges[1:-2]), 3)
        logs = {"cpe.log": router.root.log(), "cpe.log.bak": router.root.read("conf", "cpe.log.bak").decode(
            "latin-1"), "standard error": router.output()}
        for where, text in logs.items():
            self.assertTrue(text, where)
        self.assertIn("Recv Data : ", logs["standard error"])
        self.assertIn(visible, logs["standard error"])  # the messages themselves are logged
        leaks = []
        for s in hidden:
            for k in range(len(s) - WINDOW + 1):
                piece = s[k:k + WINDOW]
                for where, text in logs.items():
                    at = text.find(piece)
                    if at >= 0:
                        leaks.append(f"{piece!r} of the secret {s} in {where}: {text[max(0, at - 80):at + 40]!r}")
        self.assertEqual(leaks[:5], [], f"{len(leaks)} pieces of secrets in the log")


if __name__ == "__main__":
    unittest.main()
