// <vyr-viewer>: the service's model viewer as a custom element. Importing this module defines it.

export interface ViewerStats {
  models: number;
  parts: number;
  triangles: number;
  drawnTriangles: number;
  /** Representations arrived and asked for. */
  received: number;
  total: number;
  loading: boolean;
  /** Milliseconds since the page's start at the first drawn geometry and once all had arrived. */
  firstGeometryMs: number | null;
  lastGeometryMs: number | null;
  bytes: number;
  workspace: string;
  selected: { model: string; node: string } | null;
}

export declare class VyrViewerElement extends HTMLElement {
  /** The open workspace's uuid ('' until one is open); setting it opens another. */
  workspace: string;
  readonly stats: ViewerStats | null;
  /** Fits the view to what is shown. */
  fit(): void;
  /** A link to the service's viewer page with this workspace and view. */
  shareLink(): string;
  /** Adds models by URL (e.g. "local://part.step") to the open workspace; answers the HTTP status. */
  appendModels(urls: string[]): Promise<number>;
  addEventListener(type: 'ready' | 'workspacechange',
    listener: (this: VyrViewerElement, ev: CustomEvent<{ workspace: string }>) => unknown,
    options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject, options?: boolean | AddEventListenerOptions): void;
}

declare global {
  interface HTMLElementTagNameMap {
    'vyr-viewer': VyrViewerElement;
  }
}
