#!/usr/bin/python3
"""Presigned S3 PUT addresses made by botocore (Debian's python3-botocore), for comparison with the
program's own.

Reads a JSON list of cases from the file named by its argument, each {"endpoint", "bucket", "key", "region", "accessKey",
"secret", "pathStyle", "time" (seconds since 1970, UTC), "expires"}, and writes a JSON list of the
addresses botocore's S3 client presigns for a PUT of that key, in the same order. The client's
clock is fixed at each case's time. pathStyle false asks for botocore's automatic addressing: the
bucket in front of the host name where it can stand there, else in the path.
"""
import datetime
import json
import sys

import botocore.auth
import botocore.session
from botocore.config import Config


class FixedClock(datetime.datetime):
    now_value = None

    @classmethod
    def utcnow(cls):
        return cls.now_value


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    # The signer reads the time through its own module's name for datetime.
    botocore.auth.datetime = type("FixedDatetimeModule", (), {"datetime": FixedClock})
    session = botocore.session.get_session()
    out = []
    for case in cases:
        FixedClock.now_value = datetime.datetime.utcfromtimestamp(case["time"])
        client = session.create_client(
            "s3",
            region_name=case["region"],
            endpoint_url=case["endpoint"],
            aws_access_key_id=case["accessKey"],
            aws_secret_access_key=case["secret"],
            config=Config(
                signature_version="s3v4", s3={"addressing_style": "path" if case["pathStyle"] else "virtual"}
            ),
        )
        out.append(
            client.generate_presigned_url(
                "put_object", Params={"Bucket": case["bucket"], "Key": case["key"]}, ExpiresIn=case["expires"]
            )
        )
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
