import type { BatchResponse } from '../types';

function codeClass(code: string): string {
  if (code === 'success') return 'success';
  return code.startsWith('skipped:') ? 'skipped' : 'error';
}

// One line per MAC of a batch answer: its result code and the code's message.
export function BatchResults({ title, answer }: { title: string; answer: BatchResponse }) {
  const entries = Object.entries(answer.results ?? {});
  const overall = answer.status ?? (answer.success ? 'success' : (answer.count ?? 0) > 0 ? 'partial' : 'error');
  return (
    <div class="panel" data-testid="batch-result" data-status={overall}>
      <div class="row">
        <h2 class="grow" style={{ margin: 0 }}>
          {title}
        </h2>
        <span class={`badge ${overall}`}>{overall}</span>
      </div>
      <p data-testid="batch-message">{answer.message}</p>
      {entries.length > 0 && (
        <div class="table-wrap">
          <table class="grid">
            <thead>
              <tr>
                <th>MAC</th>
                <th>Result</th>
                <th>Message</th>
              </tr>
            </thead>
            <tbody>
              {entries.map(([mac, code]) => (
                <tr data-mac={mac} data-code={code}>
                  <td>{mac}</td>
                  <td>
                    <span class={`badge ${codeClass(code)}`}>{code}</span>
                  </td>
                  <td>{answer.result_messages?.[mac] ?? ''}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
