import { MinerTable } from '../components/MinerTable';
import { navigate } from '../router';
import { selection } from '../state';
import { useStore } from '../store';

export function MinersScreen() {
  const selected = useStore(selection);
  return (
    <div>
      <div class="row" style={{ marginBottom: '10px' }}>
        <h1 class="grow" style={{ margin: 0 }}>
          Miners
        </h1>
        {selected.size > 0 && (
          <>
            <button class="secondary" onClick={() => navigate('/farm')}>
              Farm membership ({selected.size})
            </button>
            <button class="secondary" onClick={() => navigate('/firmware')}>
              Firmware ({selected.size})
            </button>
            <button class="secondary" onClick={() => selection.set(new Set())}>
              Clear selection
            </button>
          </>
        )}
      </div>
      <MinerTable />
    </div>
  );
}
