// Opening a workspace as the page and its first worker both do it: InitWorkspace, then the
// structure of the workspace's models; and the representations those place.
export async function openWorkspaceModels(api, uuid) {
  const init = await api.initWorkspace(uuid);
  const models = init.models || [];
  const structures = models.length ? await api.modelStructure(models, init.workspace) : [];
  return { init, structures };
}

// Every representation placed in the structures, each once, in the order of the trees.
export function representationsOf(structures) {
  const seen = new Set();
  const visit = (node) => {
    for (const rd of node.repDataList || []) if (rd.representation) seen.add(rd.representation);
    for (const child of node.nodes || []) visit(child);
  };
  for (const s of structures) if (s.root) visit(s.root);
  return [...seen];
}
