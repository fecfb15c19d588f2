"""Writes a state views cache: tavrinmap.yaml, tavrinrules.yaml and tavrinstate.yaml of a project
of PATHS mapped paths, one element per ten paths, 50 rules with scopes and patterns, FACTS facts
per element in the state.

    python3 bench/state_cache.py CACHE_DIR PATHS FACTS
"""
import os
import random
import sys

import yaml

cache, paths, facts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(5)
elements, rules = paths // 10, 50


def element(i):
    return f"architecture.element-{i}"


def path(i):
    return f"services/module{i % 97}/pkg{i % 13}/file{i}.go"


words = ("cache ledger commit agent schema route queue worker index token review deploy "
         "request handler session billing invoice payment account storage").split()


def sentence(n):
    return " ".join(random.choice(words) for _ in range(n)).capitalize() + "."


mapping = {"metadata": {"version": "1"}}
for e in range(elements):
    mapping[element(e)] = [{"file": path(p), "methods": ["run"], "role": "worker"}
                           for p in range(e, paths, elements)]
checks = {f"rule-{r}": {"description": f"Rule number {r}",
                        "scope": [element(r * 7), element(r * 13 % elements)],
                        "applicable_files": [f"services/module{r}/*.go", f"module{r}/"]}
          for r in range(rules)}
state = {"metadata": {"version": 3, "serial": 1},
         "architecture": {f"element-{e}": {"type": "service", "description": sentence(30),
                                           "facts": [sentence(25) for _ in range(facts)]}
                          for e in range(elements)}}
for name, doc in (("tavrinmap.yaml", mapping), ("tavrinrules.yaml", {"checks": checks}),
                  ("tavrinstate.yaml", state)):
    with open(os.path.join(cache, name), "w") as out:
        yaml.dump(doc, out, Dumper=yaml.CSafeDumper, default_flow_style=False)
