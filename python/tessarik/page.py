"""The front page of `tessarik serve`: a VIN decoder for people, with make
and model browsers, over the service's own API endpoints.

Plain HTML and a little JavaScript, no external assets and no build step.
The page decodes `/?vin=...&year=...` and lists the makes (and the models
of a make named exactly) of `/?make=...&modelyear=...` on load, so such
links can be shared.
"""

from __future__ import annotations

import html
import json
from typing import Any, Dict, List, Optional, Sequence, Tuple

STYLE = """
body{font-family:system-ui,sans-serif;margin:1.5em auto;max-width:70em;padding:0 1em;color:#222}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccc}
h3{font-size:1em;margin:1em 0 .3em;color:#345}
table{border-collapse:collapse;margin:.3em 0}td,th{border:1px solid #ddd;padding:.2em .5em;text-align:left;
vertical-align:top}th{background:#f3f5f8;font-weight:600}
input{font:inherit;padding:.2em .4em}input#vin{width:15em;font-family:monospace}button{font:inherit}
.err{color:#a00}.ok{color:#070}.muted{color:#777}.cols{columns:3 18em}
#makes li,#models li{cursor:pointer}#makes li:hover{text-decoration:underline}
code{background:#f3f3f3;padding:0 .2em}
"""

SCRIPT = """
const API = '/api/vehicles/';
const GROUPS = JSON.parse(document.getElementById('groups').textContent);
const ERRORS = JSON.parse(document.getElementById('errors').textContent);
const $ = (id) => document.getElementById(id);
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
async function api(path) {
  const r = await fetch(API + path + (path.includes('?') ? '&' : '?') + 'format=json');
  const body = await r.json();
  if (!r.ok) throw new Error(body.message || r.statusText);
  return body;
}
async function decode(vin, year) {
  const out = $('result');
  out.replaceChildren(el('p', 'Decoding ' + vin + '\u2026', 'muted'));
  let body;
  try {
    body = await api('DecodeVinExtended/' + encodeURIComponent(vin) +
                     (year ? '?modelyear=' + encodeURIComponent(year) : ''));
  } catch (e) {
    out.replaceChildren(el('p', 'Error: ' + e.message, 'err'));
    return;
  }
  out.replaceChildren();
  const rows = body.Results.filter((r) => r.Value !== null && r.Value !== '');
  const codes = rows.find((r) => r.VariableId === 143);
  if (codes) {
    const list = el('ul');
    for (const code of codes.Value.split(',').map((c) => c.trim())) {
      list.append(el('li', ERRORS[code] || code, code === '0' ? 'ok' : 'err'));
    }
    out.append(el('h3', 'Error codes'), list);
  }
  const byGroup = new Map();
  for (const r of rows) {
    const g = GROUPS[r.VariableId] || 'General';
    if (!byGroup.has(g)) byGroup.set(g, []);
    byGroup.get(g).push(r);
  }
  for (const [group, items] of byGroup) {
    const table = el('table');
    table.className = 'decoded';
    for (const r of items) {
      const tr = el('tr');
      tr.append(el('th', r.Variable), el('td', r.Value));
      table.append(tr);
    }
    out.append(el('h3', group), table);
  }
  if (!rows.length) out.append(el('p', 'Nothing decoded.', 'muted'));
}
let allMakes = null;
async function findMakes() {
  const q = $('make').value.trim().toLowerCase();
  const list = $('makes');
  list.replaceChildren();
  try {
    if (!allMakes) allMakes = (await api('GetAllMakes')).Results;
  } catch (e) {
    list.append(el('li', e.message, 'err'));
    return;
  }
  const hits = allMakes.filter((m) => m.Make_Name.toLowerCase().includes(q)).slice(0, 200);
  const exact = hits.filter((m) => m.Make_Name.toLowerCase() === q);
  for (const m of hits) {
    const li = el('li', m.Make_Name + ' (' + m.Make_ID + ')');
    li.onclick = () => models(m.Make_ID, m.Make_Name);
    list.append(li);
  }
  if (!hits.length) list.append(el('li', 'No make matches.', 'muted'));
  if (exact.length === 1) await models(exact[0].Make_ID, exact[0].Make_Name);
}
async function models(id, name) {
  const year = $('modelyear').value.trim();
  const list = $('models');
  list.replaceChildren(el('li', 'Loading\u2026', 'muted'));
  try {
    const body = await api(year ? 'GetModelsForMakeIdYear/makeId/' + id + '/modelyear/' + encodeURIComponent(year)
                                : 'GetModelsForMakeId/' + id);
    $('modelshead').textContent = 'Models of ' + name + (year ? ' for ' + year : '') +
                                  ' (' + body.Count + ')';
    list.replaceChildren(...body.Results.map((m) => el('li', m.Model_Name)));
  } catch (e) {
    list.replaceChildren(el('li', e.message, 'err'));
  }
}
$('decoder').onsubmit = (ev) => {
  ev.preventDefault();
  const vin = $('vin').value.trim(), year = $('year').value.trim();
  const url = new URL(location.href);
  url.search = '';
  url.searchParams.set('vin', vin);
  if (year) url.searchParams.set('year', year);
  history.replaceState(null, '', url);
  if (vin) decode(vin, year);
};
$('browser').onsubmit = (ev) => {
  ev.preventDefault();
  const url = new URL(location.href);
  url.searchParams.set('make', $('make').value.trim());
  url.searchParams.set('modelyear', $('modelyear').value.trim());
  history.replaceState(null, '', url);
  findMakes();
};
const params = new URLSearchParams(location.search);
if (params.get('vin')) {
  $('vin').value = params.get('vin');
  $('year').value = params.get('year') || '';
  decode(params.get('vin'), params.get('year') || '');
}
if (params.get('make')) {
  $('make').value = params.get('make');
  $('modelyear').value = params.get('modelyear') || '';
  findMakes();
}
"""


def _json_script(id_: str, value: Any) -> str:
    # "</" cannot end the script element early once escaped.
    text = json.dumps(value, ensure_ascii=True).replace("</", "<\\/")
    return f'<script type="application/json" id="{id_}">{text}</script>'


def render(*, example: str, about: Sequence[Tuple[str, str]], groups: Dict[int, str],
           errors: Dict[str, str], fill: Optional[List[Dict[str, Any]]], lookups_note: str,
           endpoints: Sequence[str], max_batch: int) -> str:
    """The whole page. `fill` lists {"id", "name", "has_data"} per variable,
    or is None when it is not known; `lookups_note` says why the browsers
    cannot work, or is empty."""
    e = html.escape
    about_rows = "".join(f"<tr><th>{e(k)}</th><td>{e(v)}</td></tr>" for k, v in about)
    if fill is None:
        never = '<p class="muted">Not known for this archive.</p>'
    else:
        empty = [f for f in fill if not f["has_data"]]
        never = (f"<p>{len(empty)} of {len(fill)} variables have no value in any row of the archive in "
                 f"use, so no VIN decodes to them here:</p><ul class=\"cols\" id=\"never\">"
                 + "".join(f"<li>{e(f['name'])} <span class=\"muted\">({f['id']})</span></li>" for f in empty)
                 + "</ul>")
    browser_note = f'<p class="err">{e(lookups_note)}</p>' if lookups_note else ""
    links = "".join(f"<li><code>{e(p)}</code></li>" for p in endpoints)
    return (
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        f"<title>tessarik: a local vPIC API</title><style>{STYLE}</style></head><body>"
        "<h1>tessarik: a local vPIC API</h1>"
        "<p>NHTSA's vPIC VIN decoder and lookup endpoints, answered offline from the reference data "
        "compiled into tessarik. Point a vPIC client at <code>http://HOST:PORT/api/vehicles/</code> "
        "instead of NHTSA's address; paths, parameters and response shapes are NHTSA's.</p>"
        "<h2>Decode a VIN</h2>"
        "<form id=\"decoder\"><label>VIN <input id=\"vin\" name=\"vin\" maxlength=\"100\" "
        f"placeholder=\"{e(example)}\" autofocus></label> "
        "<label>Model year (optional) <input id=\"year\" name=\"year\" size=\"6\" inputmode=\"numeric\"></label> "
        "<button type=\"submit\">Decode</button></form><div id=\"result\"></div>"
        "<h2>Makes and models</h2>" + browser_note +
        "<form id=\"browser\"><label>Make name contains <input id=\"make\"></label> "
        "<label>Model year (optional) <input id=\"modelyear\" size=\"6\" inputmode=\"numeric\"></label> "
        "<button type=\"submit\">Find makes</button></form>"
        "<div class=\"cols\"><ul id=\"makes\"></ul></div><h3 id=\"modelshead\"></h3><ul id=\"models\" "
        "class=\"cols\"></ul>"
        "<h2>Reference data</h2>"
        f"<table>{about_rows}</table>"
        "<h3>Variables this archive never fills</h3>" + never +
        "<h2>Endpoints</h2><ul>" + links +
        f"<li><code>POST /api/vehicles/DecodeVINValuesBatch/</code> with the form field "
        f"<code>DATA=VIN[,year];VIN[,year];...</code> (at most {max_batch} VINs)</li>"
        '<li><a href="/healthz">GET /healthz</a></li></ul>'
        + _json_script("groups", {str(k): v for k, v in groups.items()})
        + _json_script("errors", errors)
        + f"<script>{SCRIPT}</script></body></html>"
    )
