// Minimal page until the full application lands: shows the agent's health and miner list.
const root = document.getElementById('root');
root.innerHTML = '<h1><img src="/assets/img/logo.svg" width="28" height="28" alt="">TARKO monitoring</h1>' +
  '<p class="status" id="status">Connecting to the agent…</p><table id="miners"></table>';

async function refresh() {
  const status = document.getElementById('status');
  try {
    const res = await fetch('/api/v1/miners');
    if (!res.ok || !(res.headers.get('content-type') || '').includes('json')) {
      status.textContent = 'Agent is running.';
      return;
    }
    const data = await res.json();
    const miners = data.miners || [];
    status.textContent = `${miners.length} miner(s) found.`;
    // Miner fields come from devices on the network: render them as text, never as HTML.
    const table = document.getElementById('miners');
    table.replaceChildren();
    const addRow = (cells, tag) => {
      const tr = document.createElement('tr');
      for (const value of cells) {
        const cell = document.createElement(tag);
        cell.textContent = value ?? '';
        tr.appendChild(cell);
      }
      table.appendChild(tr);
    };
    addRow(['IP', 'MAC', 'Model'], 'th');
    for (const m of miners) addRow([m.ip, m.mac, m.model], 'td');
  } catch (e) {
    status.textContent = 'Agent not reachable.';
  }
}
refresh();
setInterval(refresh, 5000);
