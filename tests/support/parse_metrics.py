#!/usr/bin/python3
"""Reads a metrics page in the Prometheus text format from the file named by the first
argument with the Prometheus client's own parser, and prints what it understood as JSON:
{"families": [{"name", "type", "help", "samples": [{"name", "labels", "value"}]}]}.
A page the parser refuses ends with status 1 and the parser's complaint on stderr."""

import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def number(value):
    # JSON has no NaN or infinities: they travel as the text the format uses.
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    return value


def main():
    with open(sys.argv[1], encoding="utf-8") as page:
        text = page.read()
    try:
        families = [
            {
                "name": family.name,
                "type": family.type,
                "help": family.documentation,
                "samples": [
                    {"name": s.name, "labels": dict(s.labels), "value": number(s.value)}
                    for s in family.samples
                ],
            }
            for family in text_string_to_metric_families(text)
        ]
    except Exception as error:  # the parser raises ValueError and others for a bad page
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    json.dump({"families": families}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
